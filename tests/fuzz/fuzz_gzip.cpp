// Decompression of a Redis value: never more than its cap, no error but GzipError; and what
// it gives compresses and decompresses back unchanged.
#include "fuzz_support.hpp"
#include "qm_antinuke/cache/model/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The cap varies with the input so that both sides of it are reached.
    const std::size_t cap = size == 0 ? 0 : (static_cast<std::size_t>(data[0]) << 6);
    std::string out;
    try {
        out = qm::model::gzip_decompress(qm::fuzz::as_text(data, size), cap);
    } catch (const qm::model::GzipError&) {
        return 0;
    }
    qm::fuzz::check(out.size() <= cap, "never beyond the cap");
    qm::fuzz::check(qm::model::gzip_decompress(qm::model::gzip_compress(out, 1), cap) == out, "a round trip keeps the bytes");
    return 0;
}
