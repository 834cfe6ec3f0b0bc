#pragma once
// One gzip member (RFC 1952) in and out, through zlib.
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::model {

struct GzipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string gzip_compress(std::string_view data, int level = 9);
std::string gzip_decompress(std::string_view data);  // throws GzipError on anything but gzip

}  // namespace qm::model
