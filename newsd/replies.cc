/*
 * Turns plain structs into the text bodies the server sends, and splits the comma lists that come
 * back from clients. The XML builders share one shape: NewDocument supplies the declaration, small
 * helpers hang elements below a root, and Print serializes the finished tree. Nothing here keeps
 * state between calls, so each result depends on the arguments alone.
 */
#include "newsd/replies.h"

#include <tinyxml.h>

#include <fmt/format.h>

#include "newsd/content.h"

namespace orvi::newsd {
namespace {

// LinkEndChild hands the node to its parent, which deletes it with the tree, so the returned
// pointer is only borrowed. An empty text still yields the element.
TiXmlElement* AddText(TiXmlNode* parent, const char* name, const std::string& text) {
  auto* e = new TiXmlElement(name);
  e->LinkEndChild(new TiXmlText(text.c_str()));
  parent->LinkEndChild(e);
  return e;
}

TiXmlElement* Child(TiXmlNode* parent, const char* name) {
  auto* e = new TiXmlElement(name);
  parent->LinkEndChild(e);
  return e;
}

std::string Print(TiXmlDocument& doc) {
  TiXmlPrinter printer;
  printer.SetIndent("");
  printer.SetLineBreak("\n");
  doc.Accept(&printer);
  return printer.Str();
}

TiXmlDocument NewDocument() {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  return doc;
}

}  // namespace

std::string CheckReply(bool newContent, int periodMinutes) {
  return fmt::format("{},{}", newContent ? 1 : 0, periodMinutes);
}

std::string BuildNewsList(const NewsList& list) {
  TiXmlDocument doc = NewDocument();
  auto* root = new TiXmlElement("root");
  doc.LinkEndChild(root);
  for (const NewsListEntry& e : list.entries) {
    auto* a = new TiXmlElement("a");
    root->LinkEndChild(a);
    AddText(a, "a1", e.remind);
    AddText(a, "a2", e.title);
    AddText(a, "a3", e.zipUrl);
    AddText(a, "a4", e.url);
    AddText(a, "a5", std::to_string(e.type));
    AddText(a, "a6", std::to_string(e.term));
    AddText(a, "a7", e.publicVersion);
    AddText(a, "a8", e.publicUrl);
  }
  // Child runs only inside the condition, so an empty value leaves no empty wrapper element
  // behind.
  if (!list.classIds.empty()) AddText(Child(root, "b"), "b1", list.classIds);
  if (!list.latestVersion.empty()) AddText(Child(root, "c"), "c1", list.latestVersion);
  if (!list.uid.empty()) AddText(Child(root, "d"), "d1", list.uid);
  if (!list.prefix.empty()) AddText(root, "f", list.prefix);
  return Print(doc);
}

std::string BuildErrorReply(const std::string& code) {
  TiXmlDocument doc = NewDocument();
  auto* root = new TiXmlElement("root");
  doc.LinkEndChild(root);
  auto* error = new TiXmlElement("error");
  root->LinkEndChild(error);
  AddText(error, "value", code);
  return Print(doc);
}

std::string BuildUpgradeDescription(const UpgradeOffer& offer) {
  TiXmlDocument doc = NewDocument();
  auto* root = new TiXmlElement("root");
  doc.LinkEndChild(root);
  auto* update = new TiXmlElement("update");
  root->LinkEndChild(update);
  AddText(update, "a", offer.offered ? "1" : "0");
  if (offer.offered) {
    AddText(update, "b", std::to_string(offer.type));
    AddText(update, "c", offer.remind);
    AddText(update, "d", std::to_string(offer.size));
    AddText(update, "e", offer.url);
    AddText(update, "f", offer.version);
  }
  return Print(doc);
}

std::set<std::string> ParseClassIds(const std::string& list) {
  std::set<std::string> ids;
  size_t pos = 0;
  // The bound includes the end of the list so that the last part is handled too: in "12,34" the
  // second part starts at 3, comma becomes 5 and pos ends at 6, past the size.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string id = list.substr(pos, comma - pos);
    if (IsSafeName(id)) ids.insert(id);
    pos = comma + 1;
  }
  return ids;
}

}  // namespace orvi::newsd
