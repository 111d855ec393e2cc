// Web-proxy detection: PacketRecord rows in, one CircumventionEvent row per packet out,
// "proxy_extension_detected" for a packet to a listed proxy server or whose payload
// names a listed web-proxy site in any letter case. Reports only; blocks nothing.
#pragma once

#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::circumvent_extension_block {

// Web-proxy servers, compared byte for byte. Free proxy servers change address every few
// weeks and most sit behind shared hosting, so this list holds reserved documentation
// addresses until a school supplies its own; they match nothing by accident.
inline constexpr std::string_view kProxyIps[] = {"192.0.2.80", "192.0.2.81", "198.51.100.80", "203.0.113.80"};

// Web-proxy sites, lower case, found anywhere in the lower-cased payload text.
inline constexpr std::string_view kProxyDomains[] = {
    "kproxy.com",     "hidester.com",  "proxysite.com", "croxyproxy.com", "hide.me",
    "4everproxy.com", "proxyium.com",  "blockaway.net", "hidemyass.com",  "proxfree.com",
};

// The payload as text to search for the (ASCII) domain entries: `payload` decoded as UTF-8
// with ill-formed sequences as U+FFFD, in full Unicode lower case. Written to `out` in a
// form that holds an entry exactly when that text does: ill-formed bytes may be kept as
// they are, since no such sequence takes in an ASCII byte.
void lower_for_matching(std::string_view payload, std::string& out);

// `scratch` holds the lowered payload; passed in so one buffer serves every row.
bool is_proxy(std::string_view dst_ip, std::string_view payload, std::string& scratch);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::circumvent_extension_block
