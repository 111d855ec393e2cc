// Threat-feed parser: the text under the key "feed_content" of a KeyValueBatch, one
// domain per line, becomes BlocklistEntry rows (source "threat_feed") with a category
// inferred from keywords in the domain text. Nothing is stored.
#pragma once

#include <string_view>

#include "record_batch.h"

namespace brindlewick::blocklist_update {

record_batch::BatchResult process(record_batch::RecordBatch input);

// The first keyword rule that matches (plain, case-sensitive substrings), else "malware".
std::string_view feed_category(std::string_view domain);

}  // namespace brindlewick::blocklist_update
