/*
 * Converts whole in-memory byte strings to and from gzip through zlib. Each call owns its stream
 * state, so calls share nothing, and failures surface as GzipError. Decompression takes a size cap
 * and stops at the end of the first gzip member, ignoring bytes after it.
 */
#include "qm_antinuke/cache/model/gzip.hpp"

#include <zlib.h>

namespace qm::model {

std::string gzip_compress(std::string_view data, int level) {
    z_stream zs{};
    // Adding 16 to the 15 window bits selects the gzip wrapper instead of zlib's own.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw GzipError("could not start gzip compression");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    // Room for the worst case lets the single Z_FINISH call reach Z_STREAM_END.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw GzipError("gzip compression failed");
    out.resize(zs.total_out);
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_size) {
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
        throw GzipError("Not a gzipped file");
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw GzipError("could not start gzip decompression");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::string msg = zs.msg ? zs.msg : "corrupt data";
            inflateEnd(&zs);
            throw GzipError("Error -3 while decompressing data: " + msg);
        }
        const std::size_t produced = sizeof buf - zs.avail_out;
        // Checked before appending, so the result never exceeds max_size: with a cap of 20000, a
        // full second chunk would make 32768 and throws.
        if (out.size() + produced > max_size) {
            inflateEnd(&zs);
            throw GzipError("decompressed value is larger than " + std::to_string(max_size) + " bytes");
        }
        out.append(buf, produced);
        // Spare output room means inflate holds nothing back, so exhausted input here is
        // truncation; a full buffer may still have output pending.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw GzipError("Compressed file ended before the end-of-stream marker was reached");
        }
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

}  // namespace qm::model
