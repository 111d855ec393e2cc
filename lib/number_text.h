// Number texts of row-hash pre-images: integers in decimal; doubles in the shortest
// digits that read back to the same value, laid out in plain notation, never with an
// exponent and without a decimal point when whole (1, 0.95, 0.0000001, 1e21 as 22 digits).
#pragma once

#include <cstdint>
#include <string>

namespace number_text {

void append_plain(std::string& out, double value);  // NaN, inf, -inf written as such
std::string plain(double value);
void append_integer(std::string& out, uint64_t value);
void append_integer(std::string& out, int64_t value);

}  // namespace number_text
