// The daemon protocol: the one encoder, decoder and dispatcher of the
// messages Messages.h lists. docs/protocol.md is the reference; these headers and that document
// change together.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "hostos_ipc/Message.h"
#include "hostos_ipc/Messages.h"
#include "hostos_ipc/Payloads.h"

namespace hostos::ipc::proto {

// ---- Encoding and decoding ----------------------------------------------------------------------

// The descriptors a message must carry.
template <class T>
std::size_t fdCount(const T& m) {
    if constexpr (requires { T::fdCount(m); }) {
        return T::fdCount(m);
    } else {
        return 0;
    }
}

// The message for m; the caller appends the descriptors that fdCount(m) announces.
template <class T>
Message encode(const T& m) {
    Message out;
    out.type = T::kType;
    Out o{Encoder(out.payload)};
    T::visit(o, m);
    return out;
}

// The payload of a message of type T, or none when its type, size, fields or descriptor count are
// wrong. Descriptors stay in the message.
template <class T>
std::optional<T> decode(const Message& message) {
    if (message.type != T::kType) return std::nullopt;
    T m;
    In in{Decoder(message.payload)};
    T::visit(in, m);
    if (!in.d.finished()) return std::nullopt;
    if (fdCount(m) != message.fds.size()) return std::nullopt;
    return m;
}

// The checks every receiver makes of a payload's fields beyond their framing (value ranges).
bool valid(const Sample& s);
bool valid(const RegisterProvider& r);
template <class T>
bool valid(const T& v) {
    if constexpr (requires { v.sample; }) {
        if constexpr (requires { v.hasSample; }) {
            if (!v.hasSample) return v.sample.surface == 0 && !v.sample.hasFd && !v.sample.received;
        }
        return valid(v.sample);
    } else if constexpr (std::is_same_v<T, SurfaceUnused>) {
        return v.surface != 0 && v.uses != 0;
    } else if constexpr (std::is_same_v<T, SurfaceFree>) {
        return v.surface != 0 && v.sends != 0;
    } else if constexpr (std::is_same_v<T, PropertyValue>) {
        return v.kind <= PropertyValue::kTime;
    } else if constexpr (std::is_same_v<T, PropertiesRead>) {
        return v.target <= PropertiesRead::kStream;
    } else {
        return true;
    }
}

// ---- Dispatch ----------------------------------------------------------------------------------

// The messages of a list whose entry satisfies Pred.
template <bool (*Pred)(const MessageInfo&), class List>
struct Select;
template <bool (*Pred)(const MessageInfo&)>
struct Select<Pred, MessageList<>> {
    using type = MessageList<>;
};
template <bool (*Pred)(const MessageInfo&), class M, class... Rest>
struct Select<Pred, MessageList<M, Rest...>> {
    template <class, class>
    struct Prepend;
    template <class... Ts>
    struct Prepend<M, MessageList<Ts...>> {
        using type = MessageList<M, Ts...>;
    };
    static constexpr bool take() {
        if constexpr (std::is_void_v<M>) {
            return false;
        } else {
            return Pred(*messageInfo(M::kType));
        }
    }
    using rest = typename Select<Pred, MessageList<Rest...>>::type;
    using type = std::conditional_t<take(), typename Prepend<M, rest>::type, rest>;
};
template <bool (*Pred)(const MessageInfo&)>
using MessagesWhere = typename Select<Pred, AllMessages>::type;

// Decodes a message of one of the list's types once, makes the checks of valid(), and hands the
// payload to handle (as a non-const lvalue: handle may take its descriptors from the message);
// returns what handle returns. False, handle not called, for a type outside the list or a message
// that fails a check. handle must take every type of the list, so that a message the receiver
// does not handle does not build.
template <class... Ms, class Msg, class Handle>
bool visit(MessageList<Ms...>, Msg& message, Handle&& handle) {
    bool result = false;
    (void)(... || [&] {
        if constexpr (std::is_void_v<Ms>) {
            return false;
        } else {
            if (message.type != Ms::kType) return false;
            std::optional<Ms> payload = decode<Ms>(message);
            result = payload && valid(*payload) && handle(*payload);
            return true;
        }
    }());
    return result;
}

// A handler of several payload types made of one lambda per type: visit(list, m, Handlers{...}).
template <class... Fs>
struct Handlers : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Handlers(Fs...) -> Handlers<Fs...>;

// Decodes a message of any listed type and makes the checks of valid(). False for unlisted types
// and invalid messages. The daemon, the library and the fuzzer share this.
bool validate(const Message& message);

}  // namespace hostos::ipc::proto
