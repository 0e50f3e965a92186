#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Hand-made checkpoints: a minimal stored ZIP writer and pickle opcodes, so that cases no
// real torch would write (malformed pickles, odd archives) can be built byte by byte.
namespace assets_test {

inline std::string le(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return bytes;
}

struct ZipMember {
    std::string name;
    std::string data;
};

// Every member stored uncompressed (CRCs left 0: the reader does not check them).
inline std::string stored_zip(const std::vector<ZipMember>& members, const std::string& comment = "") {
    std::string out;
    std::string directory;
    for (const ZipMember& m : members) {
        const std::uint64_t offset = out.size();
        const std::string sizes = le(0, 4) + le(m.data.size(), 4) + le(m.data.size(), 4);
        out += std::string("PK\x03\x04") + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 4) + sizes + le(m.name.size(), 2) + le(0, 2) +
               m.name + m.data;
        directory += std::string("PK\x01\x02") + le(20, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 4) + sizes +
                     le(m.name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) +
                     m.name;
    }
    const std::uint64_t directory_offset = out.size();
    out += directory;
    out += std::string("PK\x05\x06") + le(0, 2) + le(0, 2) + le(members.size(), 2) + le(members.size(), 2) +
           le(directory.size(), 4) + le(directory_offset, 4) + le(comment.size(), 2) + comment;
    return out;
}

namespace pk {

inline std::string global(const std::string& module, const std::string& name) {
    return std::string("c") + module + "\n" + name + "\n";
}
inline std::string str(const std::string& text) {
    return std::string("X") + le(text.size(), 4) + text;
}
inline std::string integer(std::int64_t value) {
    return std::string("J") + le(static_cast<std::uint64_t>(value), 4);
}
inline std::string ints(const std::vector<std::int64_t>& values) {
    std::string out = "(";
    for (const std::int64_t v : values) {
        out += integer(v);
    }
    return out + "t";
}
// LONG1 with all eight bytes, for values BININT cannot hold.
inline std::string long8(std::uint64_t value) {
    return std::string("\x8a\x08") + le(value, 8);
}
inline const std::string proto = "\x80\x02";
inline const std::string stop = ".";

// The sequence torch writes for one tensor: _rebuild_tensor_v2 over a persistent storage,
// with the size and stride arguments given as pickles of their own.
inline std::string tensor_from(const std::string& key, const std::string& shape, const std::string& strides,
                               std::int64_t offset = 0, const std::string& storage = "FloatStorage",
                               std::int64_t count = 4) {
    return global("torch._utils", "_rebuild_tensor_v2") + "((" + str("storage") + global("torch", storage) + str(key) +
           str("cpu") + integer(count) + "tQ" + integer(offset) + shape + strides + "\x89" +
           global("collections", "OrderedDict") + ")RtR";
}

inline std::string tensor(const std::string& key, const std::vector<std::int64_t>& shape,
                          const std::vector<std::int64_t>& strides, std::int64_t offset = 0,
                          const std::string& storage = "FloatStorage") {
    return tensor_from(key, ints(shape), ints(strides), offset, storage);
}

// A dict of the given key and value pickles, then STOP.
inline std::string state_dict(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = proto + "}(";
    for (const auto& [key, value] : entries) {
        out += str(key) + value;
    }
    return out + "u" + stop;
}

}  // namespace pk

// An archive laid out as torch lays it out: <prefix>data.pkl and <prefix>data/<key>.
inline std::string checkpoint(const std::string& pickle, const std::vector<std::pair<std::string, std::string>>& storages,
                              const std::string& prefix = "archive/") {
    std::vector<ZipMember> members{{prefix + "data.pkl", pickle}};
    for (const auto& [key, bytes] : storages) {
        members.push_back({prefix + "data/" + key, bytes});
    }
    members.push_back({prefix + "version", "3\n"});
    return stored_zip(members);
}

}  // namespace assets_test
