// cf::String: shared immutable strings and the raw references that cross property buffers.
#include "hostos/cf.h"

namespace cf {

struct StringObject {
    std::shared_ptr<const std::string> value;
};

String::String(std::string_view text) : value_(std::make_shared<const std::string>(text)) {}

String String::adopt(StringRef raw) {
    String s;
    if (raw) {
        s.value_ = std::move(raw->value);
        delete raw;
    }
    return s;
}

StringRef String::retainedRef() const {
    if (!value_) return nullptr;
    return new StringObject{value_};
}

std::string_view String::view() const {
    if (!value_) return {};
    return *value_;
}

bool equal(const String& a, const String& b) {
    return a && b && a.view() == b.view();
}

}  // namespace cf
