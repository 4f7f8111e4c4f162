#pragma once
// Line-by-line reading of JSON Lines files with simdjson, without copying the lines.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "util/simd.hpp"

namespace quarn {

// Calls f(line) for every line of the text. Lines end at "\n", "\r\n" or a lone "\r" (as a text
// reader with universal newlines sees them); the ends are not part of the line. A last line
// without an end is still a line; an empty text has no lines. f returns false to stop.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = nl ? nl : end;
        // Lone carriage returns inside the piece end lines too.
        const char* q = p;
        while (true) {
            const char* cr = static_cast<const char*>(std::memchr(q, '\r', static_cast<std::size_t>(stop - q)));
            if (!cr) break;
            if (!f(std::string_view(q, static_cast<std::size_t>(cr - q)))) return;
            q = cr + 1;
            if (q == stop && nl) {  // "\r\n": one line end
                q = nullptr;
                break;
            }
        }
        if (q && (q < stop || nl)) {
            if (!f(std::string_view(q, static_cast<std::size_t>(stop - q)))) return;
        }
        p = nl ? nl + 1 : end;
    }
}

// The object or array of an element whose type was checked (an empty one otherwise).
inline simdjson::dom::object object_of(simdjson::dom::element e) {
    simdjson::dom::object o;
    if (e.get_object().get(o)) return {};
    return o;
}
inline simdjson::dom::array array_of(simdjson::dom::element e) {
    simdjson::dom::array a;
    if (e.get_array().get(a)) return {};
    return a;
}

// Truth of a value as a loose test sees it: null, false, 0, "", [] and {} are false.
inline bool truthy(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::NULL_VALUE: return false;
        case element_type::BOOL: return e.get_bool().value_unsafe();
        case element_type::INT64: return e.get_int64().value_unsafe() != 0;
        case element_type::UINT64: return e.get_uint64().value_unsafe() != 0;
        case element_type::DOUBLE: return e.get_double().value_unsafe() != 0.0;
        case element_type::STRING: return !e.get_string().value_unsafe().empty();
        case element_type::ARRAY: return array_of(e).size() != 0;
        case element_type::OBJECT: return object_of(e).size() != 0;
    }
    return true;
}

// A whole file in memory with simdjson's padding after it, so that every line can be parsed
// where it stands. Large files are held in transparent huge pages where the system allows it:
// on this kind of machine faulting in fresh memory page by page costs more than reading the file.
class PaddedBuffer {
public:
    PaddedBuffer() = default;
    explicit PaddedBuffer(std::size_t size);  // uninitialised bytes; throws std::bad_alloc
    explicit PaddedBuffer(std::string_view bytes);
    PaddedBuffer(PaddedBuffer&& other) noexcept;
    PaddedBuffer& operator=(PaddedBuffer&& other) noexcept;
    PaddedBuffer(const PaddedBuffer&) = delete;
    PaddedBuffer& operator=(const PaddedBuffer&) = delete;
    ~PaddedBuffer();

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    // Keeps the first n bytes (n <= size()); the padding after them stays readable.
    void shrink(std::size_t n);

private:
    void release();
    char* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;  // set when the bytes live in their own mapping
    std::size_t mapped_ = 0;
};

// Reads a whole file into a padded buffer. Returns false with `error` set (the system's reason)
// when the file cannot be read.
bool load_padded(const std::string& path, PaddedBuffer& out, std::string& error);

}  // namespace quarn
