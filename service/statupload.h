// The daily upload of the usage statistics files to the news server.
// Used by the worker thread on the collection alarm and its retries.
#pragma once

namespace orvi {

class CCollection;

// 1 when the statistics were uploaded, 0 when the run failed or got no connection.
int Collect(CCollection& collection);

}  // namespace orvi
