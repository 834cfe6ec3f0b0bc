#pragma once
// One gzip member (RFC 1952) in and out, through zlib.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::model {

struct GzipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string gzip_compress(std::string_view data, int level = 9);
// Throws GzipError on anything but gzip, and on a member that inflates beyond `max_size`
// bytes: a small value from a shared server must not be able to claim gigabytes.
std::string gzip_decompress(std::string_view data, std::size_t max_size);

}  // namespace qm::model
