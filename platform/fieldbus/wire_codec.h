// Byte codecs of the field-bus stacks: a writer that appends to a byte vector and a
// bounded reader, both with little-endian (the CIP and the device's own order) and
// big-endian (the network order of PROFINET and IP) fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fbwire {

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : b_(out) {}
    void u8(uint32_t v) { b_.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) { u8(v); u8(v >> 8); }
    void u32(uint32_t v) { u16(v); u16(v >> 16); }
    void be16(uint32_t v) { u8(v >> 8); u8(v); }
    void be32(uint32_t v) { be16(v >> 16); be16(v); }
    void bytes(const void* p, size_t n) {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), s, s + n);
    }
    void zeros(size_t n) { b_.insert(b_.end(), n, 0); }
    size_t size() const { return b_.size(); }
    // Overwrites a 16-bit value written earlier.
    void patch16(size_t at, uint32_t v) {
        b_[at] = static_cast<uint8_t>(v);
        b_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void patchBe16(size_t at, uint32_t v) {
        b_[at] = static_cast<uint8_t>(v >> 8);
        b_[at + 1] = static_cast<uint8_t>(v);
    }
    void patchBe32(size_t at, uint32_t v) {
        patchBe16(at, v >> 16);
        patchBe16(at + 2, v);
    }

private:
    std::vector<uint8_t>& b_;
};

// Reads past the end give 0 and clear ok().
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    uint16_t be16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t be32() {
        uint32_t hi = be16();
        return (hi << 16) | be16();
    }
    const uint8_t* take(size_t n) {
        if (!need(n)) return nullptr;
        const uint8_t* at = p_ + pos_;
        pos_ += n;
        return at;
    }
    void skip(size_t n) { take(n); }
    size_t left() const { return n_ - pos_; }
    size_t pos() const { return pos_; }
    const uint8_t* here() const { return p_ + pos_; }
    bool ok() const { return ok_; }

private:
    bool need(size_t n) {
        if (!ok_ || n_ - pos_ < n) {
            ok_ = false;
            pos_ = n_;
            return false;
        }
        return true;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace fbwire
