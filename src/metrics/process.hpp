// metrics/process.hpp: the standard process_* metrics of this process, read
// from /proc at every scrape: CPU seconds, resident and virtual memory, open
// and maximum descriptors, start time and threads. Thread-safe.
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

namespace metrics {

std::vector<prometheus::MetricFamily> ProcessFamilies();

}  // namespace metrics
