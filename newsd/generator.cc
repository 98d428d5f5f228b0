/*
 * Writes made-up newspaper editions with pages and PNG pictures into a new folder, drawing text,
 * counts and pixels from seeded random streams. GenerateContent checks the options, writes the
 * shared cache, then one folder per newspaper and time of day. An edition gets its settings file
 * first, then its articles, and after them the home page, whose list of headlines grows as the
 * articles are made. The date must be valid before anything is written, because later steps cut it
 * by position.
 */
#include "newsd/generator.h"

#include <sys/time.h>
#include <zlib.h>

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

// splitmix64: small, fast and the same on every machine, so a seed names one set of bytes.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Needs low <= high. Between(20, 40) takes the remainder by 21, giving 0 to 20, and adds 20.
  int Between(int low, int high) {  // inclusive
    return low + static_cast<int>(Next() % static_cast<uint64_t>(high - low + 1));
  }

 private:
  uint64_t state_;
};

constexpr std::array<const char*, 16> kTitles = {
    "晨光日报", "晚霞晚报", "江城日报", "山海时报", "新民快报", "北方晨报", "南国都市报", "东方时报",
    "西部商报", "长河日报", "海风晚报", "高原日报", "星城快报", "春申晨报", "燕赵都市报", "湖滨时报"};

constexpr std::array<const char*, 8> kSections = {"要闻", "本地", "国内", "国际",
                                                  "财经", "体育", "文化", "生活"};

// Common characters, so article text compresses about as real Chinese text does.
constexpr char kHan[] =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说"
    "产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点"
    "从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原"
    "又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革"
    "位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强"
    "放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交"
    "受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八"
    "离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布"
    "复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精"
    "值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照";

// Picks characters by byte offset, so kHan may hold only three-byte characters; one of another
// length would split those after it. A comma or full stop follows every 17th character: 60
// characters get marks after 17, 34 and 51, then the closing full stop.
std::string Characters(Random& rnd, int count) {
  constexpr size_t kHanCount = (sizeof kHan - 1) / 3;  // three UTF-8 bytes each
  std::string text;
  text.reserve(static_cast<size_t>(count) * 3 + count / 12 * 3);
  for (int i = 0; i < count; ++i) {
    size_t at = static_cast<size_t>(rnd.Next() % kHanCount) * 3;
    text.append(kHan + at, 3);
    if (i % 17 == 16) text += (rnd.Next() % 3 == 0) ? "。" : "，";
  }
  return text + "。";
}

// A PNG chunk is a big-endian length, the type, the data and a CRC. The length counts the data
// alone, while the CRC covers type and data, hence the joined body.
void AppendChunk(std::string* png, const char type[5], const std::string& data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
  png->append(len, 4);
  std::string body = std::string(type, 4) + data;
  png->append(body);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  char c[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
               static_cast<char>(crc >> 8), static_cast<char>(crc)};
  png->append(c, 4);
}

// A photo-like RGB picture: soft shapes over a gradient with grain; the grain's depth sets how
// well it compresses, as a newspaper's JPEG-sized pictures do not compress either.
std::string Picture(Random& rnd, int width, int height, int grainBits) {
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + width * 3));
  int r0 = rnd.Between(40, 200), g0 = rnd.Between(40, 200), b0 = rnd.Between(40, 200);
  // The height must be at least 10, the lowest radius that can be drawn.
  int cx = rnd.Between(0, width), cy = rnd.Between(0, height), radius = rnd.Between(10, height);
  uint64_t grain = 0;
  int left = 0;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius;
      int base[3] = {r0 + x / 3, g0 + y / 2, b0 + (inside ? 50 : -30)};
      for (int c = 0; c < 3; ++c) {
        // One 64-bit draw serves many samples: with 3 grain bits, 21 samples use 63 bits and the
        // last bit is dropped; with 1 grain bit it lasts for 64 samples.
        if (left < grainBits) {
          grain = rnd.Next();
          left = 64;
        }
        int noise = static_cast<int>(grain & ((1u << grainBits) - 1));
        grain >>= grainBits;
        left -= grainBits;
        int v = base[c] + noise;
        // Clamping matters on wide pictures: red 200 at x = 239 becomes 279 before noise, and a
        // plain cast would wrap that to 23.
        raw += static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  // compressBound gives room for the worst case; compress2 then overwrites size with the length
  // really used, and the resize cuts the buffer to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  deflated.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  for (int v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xff);
  }
  // The explicit length 5 is needed because the text holds zero bytes; without it the string would
  // end after two.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  AppendChunk(&png, "IHDR", header);
  AppendChunk(&png, "IDAT", deflated);
  AppendChunk(&png, "IEND", "");
  return png;
}

bool WriteFile(const fs::path& path, const std::string& data, time_t stamp, std::string* error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing first flushes the data, so a late write error shows in the stream state, and no later
  // write can move the file time set below.
  out.close();
  if (ec || !out) {
    *error = fmt::format("cannot write {}", path.string());
    return false;
  }
  // Fixed times keep the packages built from these files the same from run to run.
  timeval times[2] = {{stamp, 0}, {stamp, 0}};
  ::utimes(path.c_str(), times);
  return true;
}

// The date must have passed IsGeneratorDate. 20261223 becomes year 126, month 11, day 23, and
// tm_isdst -1 lets mktime work out daylight saving. The result follows the machine's time zone.
time_t LocalTime(const std::string& date, int hour) {
  struct tm tm {};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(6, 2));
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Names the cache folder in WritePublic and fills the public= line in WriteEdition, so both must
// take it from here. Seed 1234567 gives "fleet234567".
std::string PublicVersion(uint64_t seed) { return fmt::format("fleet{}", seed % 1000000); }

// The file names must match those used elsewhere: the pages link style.css, and the style sheet
// names masthead.png, whose 40 pixels of height equal its box.
bool WritePublic(const GeneratorOptions& o, std::string* error) {
  Random rnd(o.seed * 7919 + 1);
  fs::path dir = fs::path(o.dir) / "public" / PublicVersion(o.seed);
  time_t stamp = LocalTime(o.date, 4);
  std::string css =
      "body { font-family: sans-serif; margin: 4px; font-size: 14px; line-height: 1.5; }\n"
      "h1 { font-size: 1.2em; color: #a00; margin: 2px 0; }\n"
      "h2 { font-size: 1.05em; margin: 4px 0; }\n"
      ".masthead { background: url(masthead.png) no-repeat; height: 40px; }\n"
      ".date { color: #666; font-size: 0.85em; }\n"
      "ul.toc { padding-left: 1em; } ul.toc li { margin: 3px 0; }\n"
      "img.photo { width: 100%; max-width: 240px; }\n"
      ".nav a { margin-right: 8px; }\n";
  if (!WriteFile(dir / "style.css", css, stamp, error)) return false;
  if (!WriteFile(dir / "masthead.png", Picture(rnd, 240, 40, 3), stamp, error)) return false;
  for (int i = 1; i <= 4; ++i) {
    if (!WriteFile(dir / fmt::format("icon{}.png", i), Picture(rnd, 32, 32, 3), stamp, error))
      return false;
  }
  return true;
}

// Fills `made` as it goes, so its picture count is final only after success. Counts, text and
// pixels come from one random stream in a fixed order: a draw added or moved changes the content
// after it.
bool WriteEdition(const GeneratorOptions& o, int paper, int type, GeneratedEdition* made,
                  std::string* error) {
  // Twice the paper number plus the type differs for each edition, so each has its own stream, and
  // asking for more newspapers leaves the earlier ones as they were.
  Random rnd(o.seed * 1000003 + static_cast<uint64_t>(paper) * 2 + static_cast<uint64_t>(type));
  std::string mmdd = o.date.substr(4);
  int month = std::stoi(o.date.substr(4, 2)), day = std::stoi(o.date.substr(6, 2));
  const char* title = kTitles[static_cast<size_t>(paper - 1) % kTitles.size()];
  const char* kind = type == 0 ? "早报" : "晚报";
  // Same length for every ID of a day: the client drops a failed ID from its list by text, so
  // one ID must never be part of another.
  made->id = fmt::format("9{:02d}{}{}", paper, type, mmdd);
  // Paper 3's evening edition of 20261223 gets the ID 90311223 and the folder paper03pm. The year
  // is not part of the ID.
  made->folder = fmt::format("paper{:02d}{}", paper, type == 0 ? "am" : "pm");
  made->type = type;
  made->pages = rnd.Between(20, 40);
  made->pictures = 0;
  fs::path dir = fs::path(o.dir) / made->folder;
  time_t stamp = LocalTime(o.date, type == 0 ? 5 : 16);

  std::string settings = fmt::format(
      "# Made by orvi-newsd --generate (seed {}).\nid={}\ntype={}\nterm={}\ntitle={}\n"
      "remind={}{}月{}日{}已送达，请查阅。\nhome={}/index.htm\npublic={}\n",
      o.seed, made->id, type, made->id, title, title, month, day, kind, mmdd,
      PublicVersion(o.seed));
  if (!WriteFile(dir / "edition.txt", settings, stamp, error)) return false;

  std::string head = fmt::format(
      "<html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"style.css\">"
      "<title>{}</title></head>\n<body>\n",
      title);
  std::string toc;
  for (int a = 1; a <= made->pages; ++a) {
    // At most 16 characters keeps the headline short of the 17th, where Characters would put a
    // mark inside it; only the final three-byte full stop is left to cut off.
    std::string headline = Characters(rnd, rnd.Between(8, 16));
    headline.resize(headline.size() - 3);  // no full stop in a headline
    // The links form a ring: with 30 pages, page 1 points back to a30.htm and page 30 on to
    // a01.htm.
    std::string page = head + fmt::format(
        "<div class=\"nav\"><a href=\"index.htm\">首页</a><a href=\"a{:02d}.htm\">上一篇</a>"
        "<a href=\"a{:02d}.htm\">下一篇</a></div>\n<h2>{}</h2>\n<p class=\"date\">{}月{}日 {} · {}"
        "</p>\n<img class=\"photo\" src=\"p{:02d}.png\">\n",
        a > 1 ? a - 1 : made->pages, a < made->pages ? a + 1 : 1, headline, month, day, title,
        kSections[static_cast<size_t>(a) % kSections.size()], a);
    for (int p = rnd.Between(5, 10); p > 0; --p) page += "<p>" + Characters(rnd, rnd.Between(60, 140)) + "</p>\n";
    page += "</body></html>\n";
    if (!WriteFile(dir / mmdd / fmt::format("a{:02d}.htm", a), page, stamp, error)) return false;
    int width = rnd.Between(96, 128), height = width * 3 / 4;
    if (!WriteFile(dir / mmdd / fmt::format("p{:02d}.png", a), Picture(rnd, width, height, 1),
                   stamp, error))
      return false;
    ++made->pictures;
    toc += fmt::format("<li><a href=\"a{:02d}.htm\">{}</a></li>\n", a, headline);
  }
  std::string home = head + fmt::format(
      "<div class=\"masthead\"></div>\n<h1>{} {}月{}日{}</h1>\n<img class=\"photo\" "
      "src=\"cover.png\">\n<ul class=\"toc\">\n{}</ul>\n</body></html>\n",
      title, month, day, kind, toc);
  if (!WriteFile(dir / mmdd / "index.htm", home, stamp, error)) return false;
  if (!WriteFile(dir / mmdd / "cover.png", Picture(rnd, 176, 120, 1), stamp, error)) return false;
  // The cover counts too, so pictures ends as pages + 1.
  ++made->pictures;
  return true;
}

}  // namespace

// Length and digits are checked first, so the conversions below cannot throw.
bool IsGeneratorDate(const std::string& text) {
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(4, 2)),
      day = std::stoi(text.substr(6, 2));
  if (year < 1970 || year > 2037 || month < 1 || month > 12 || day < 1) return false;
  // February is listed with 29 days and loses one outside leap years: 20280229 passes, 20270229
  // does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] - (month == 2 && !leap ? 1 : 0);
}

bool IsGeneratorOption(const std::string& name) {
  return name == "--generate" || name == "--seed" || name == "--newspapers" || name == "--date" ||
         name == "--editions";
}

// Changes `out` only for a value that passes. An unknown name returns true with nothing set, so
// IsGeneratorOption has to be asked first and must list the same names.
bool SetGeneratorOption(const std::string& name, const std::string& value, GeneratorOptions* out,
                        std::string* error) {
  auto digits = [&](size_t most) {
    return !value.empty() && value.size() <= most &&
           value.find_first_not_of("0123456789") == std::string::npos;
  };
  if (name == "--generate") {
    if (value.empty()) {
      *error = "--generate needs a folder";
      return false;
    }
    out->dir = value;
  } else if (name == "--seed") {
    // Eighteen digits fit in 64 bits, so stoull cannot overflow.
    if (!digits(18)) {
      *error = "--seed wants a number, not " + value;
      return false;
    }
    out->seed = std::stoull(value);
  } else if (name == "--newspapers") {
    // The digit check comes first because stoi throws on text without a number. 16 is also the
    // number of titles, so no two newspapers share one.
    if (!digits(2) || std::stoi(value) < 1 || std::stoi(value) > 16) {
      *error = "--newspapers wants a number from 1 to 16, not " + value;
      return false;
    }
    out->newspapers = std::stoi(value);
  } else if (name == "--date") {
    if (!IsGeneratorDate(value)) {
      *error = "--date wants a day as YYYYMMDD, not " + value;
      return false;
    }
    out->date = value;
  } else if (name == "--editions") {
    if (value != "morning" && value != "evening" && value != "both") {
      *error = "--editions wants morning, evening or both, not " + value;
      return false;
    }
    // "both" differs from either word, so it turns both flags on.
    out->morning = value != "evening";
    out->evening = value != "morning";
  }
  return true;
}

// The ranges shown here repeat those in SetGeneratorOption and WriteEdition and must change with
// them.
std::string GeneratorOptionsHelp() {
  return "  --generate DIR          write realistic editions into the new folder DIR and exit:\n"
         "                          per newspaper a home page, 20 to 40 articles and PNG pictures\n"
         "                          (200 to 600 KB a package), one shared public cache\n"
         "  --seed N                the generator's seed; the same seed gives the same bytes\n"
         "                          (default 1)\n"
         "  --newspapers N          newspapers to generate, 1..16 (default 3)\n"
         "  --date YYYYMMDD         the editions' day (default 20261223)\n"
         "  --editions WHICH        morning, evening or both (default both)\n";
}

// Stops at the first failure and leaves what was already written, so the next try needs another or
// an emptied folder. `made` gains an edition only after its files are complete.
bool GenerateContent(const GeneratorOptions& o, std::vector<GeneratedEdition>* made,
                     std::string* error) {
  if (o.newspapers < 1 || o.newspapers > 16 || !IsGeneratorDate(o.date) ||
      (!o.morning && !o.evening)) {
    *error = "nothing to generate: 1 to 16 newspapers, a YYYYMMDD date, morning or evening";
    return false;
  }
  std::error_code ec;
  if (fs::exists(o.dir, ec) && !fs::is_empty(o.dir, ec)) {
    *error = fmt::format("{} is not empty; generated content goes into a new folder", o.dir);
    return false;
  }
  fs::create_directories(o.dir, ec);
  if (ec) {
    *error = fmt::format("cannot create {}: {}", o.dir, ec.message());
    return false;
  }
  if (!WritePublic(o, error)) return false;
  for (int paper = 1; paper <= o.newspapers; ++paper) {
    for (int type : {0, 1}) {
      if ((type == 0 && !o.morning) || (type == 1 && !o.evening)) continue;
      GeneratedEdition ed;
      if (!WriteEdition(o, paper, type, &ed, error)) return false;
      made->push_back(ed);
    }
  }
  return true;
}

}  // namespace orvi::newsd
