// One framed message of the daemon protocol, its limits, and the bounds-checked codec for payloads.
//
// On the wire a message is one datagram of a SOCK_SEQPACKET Unix socket: an 8-byte header (u32
// type, u32 payload length, both little-endian), then exactly that many payload bytes; file
// descriptors ride along as SCM_RIGHTS ancillary data of the same datagram. docs/protocol.md lists
// every message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hostos_ipc/UniqueFd.h"

namespace hostos::ipc {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxMessageSize = 65536;  // header included
inline constexpr std::size_t kMaxPayloadSize = kMaxMessageSize - kHeaderSize;
inline constexpr std::size_t kMaxFds = 4;

struct Message {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
    std::vector<UniqueFd> fds;
    // The process that sent it, from the kernel (SCM_CREDENTIALS), when the receiving socket asks
    // for credentials (SO_PASSCRED); 0 otherwise. Never sent.
    pid_t senderPid = 0;
};

// Appends little-endian fields to a payload.
class Encoder {
  public:
    explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v), 4); }
    void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
    void raw(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + n);
    }
    // u32 length, then the bytes.
    void bytes(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        raw(s.data(), s.size());
    }

  private:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

// Reads little-endian fields from a payload. Every read is bounds-checked; after the first failure
// every later read fails too and ok() stays false, so a decoder checks once at the end.
class Decoder {
  public:
    Decoder(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    explicit Decoder(const std::vector<std::uint8_t>& v) : Decoder(v.data(), v.size()) {}

    bool ok() const { return ok_; }
    // True when every byte was consumed and no read failed: trailing bytes are a malformed message.
    bool finished() const { return ok_ && p_ == end_; }
    void fail() { ok_ = false; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    bool boolean() {
        std::uint8_t v = u8();
        if (v > 1) ok_ = false;
        return v == 1;
    }
    void raw(void* out, std::size_t n) {
        if (!ok_ || std::size_t(end_ - p_) < n) {
            ok_ = false;
            std::memset(out, 0, n);
            return;
        }
        std::memcpy(out, p_, n);
        p_ += n;
    }
    // A length-prefixed byte string of at most maxSize bytes.
    std::string bytes(std::size_t maxSize) {
        std::uint32_t n = u32();
        if (!ok_ || n > maxSize || std::size_t(end_ - p_) < n) {
            ok_ = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    // A count of at most maxCount elements, each at least minElementSize bytes (so that a count
    // cannot promise more elements than the payload can hold).
    std::uint32_t count(std::uint32_t maxCount, std::size_t minElementSize) {
        std::uint32_t n = u32();
        if (!ok_ || n > maxCount ||
            (minElementSize > 0 && n > std::size_t(end_ - p_) / minElementSize)) {
            ok_ = false;
            return 0;
        }
        return n;
    }

  private:
    std::uint64_t get(int n) {
        if (!ok_ || end_ - p_ < n) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t(p_[i]) << (8 * i);
        p_ += n;
        return v;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

}  // namespace hostos::ipc
