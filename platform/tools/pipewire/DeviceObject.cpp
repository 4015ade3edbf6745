// The camera's Device object: a minimal SPA device (properties only) exported to PipeWire.
#include "tools/pipewire/DeviceObject.h"

#include <spa/monitor/utils.h>

#include <cerrno>
#include <cstring>

namespace hostos::tools::pipewire {

// Wraps a property list in an SPA device interface, exports it on the core and reports the outcome
// through two callbacks. PipeWire calls back into the static methods with this object as their
// first argument, so the object must stay at one address for as long as the proxy lives; create
// therefore returns it on the heap. A null result means the export failed at once, with the reason
// in `why`. Otherwise `bound` delivers the global id later, or `refused` the error text.
std::unique_ptr<DeviceObject> DeviceObject::create(pw_core* core,
                                                   std::map<std::string, std::string> props,
                                                   std::function<void(std::uint32_t)> bound,
                                                   std::function<void(const std::string&)> refused,
                                                   std::string* why) {
    std::unique_ptr<DeviceObject> self(new DeviceObject());
    self->props_ = std::move(props);
    for (const auto& [key, value] : self->props_) {
        // The items hold bare pointers into the strings of props_, so props_ must not change after
        // this loop.
        self->items_.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
    }
    // Built only once all items are in, because a growing items_ would move its storage and leave
    // the dictionary pointing at freed memory.
    self->dict_ =
        SPA_DICT_INIT(self->items_.data(), static_cast<std::uint32_t>(self->items_.size()));
    self->bound_ = std::move(bound);
    self->refused_ = std::move(refused);
    spa_hook_list_init(&self->hooks_);
    self->methods_.version = SPA_VERSION_DEVICE_METHODS;
    self->methods_.add_listener = &DeviceObject::addListener;
    self->methods_.sync = &DeviceObject::sync;
    self->methods_.enum_params = &DeviceObject::enumParams;
    self->methods_.set_param = &DeviceObject::setParam;
    // The last argument is what the static methods receive as `object` and cast back to
    // DeviceObject.
    self->device_.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Device, SPA_VERSION_DEVICE,
                                             &self->methods_, self.get());
    self->proxy_ = pw_core_export(core, SPA_TYPE_INTERFACE_Device, &self->dict_, &self->device_, 0);
    if (self->proxy_ == nullptr) {
        *why = std::string("PipeWire refused to export a device: ") + std::strerror(errno);
        return nullptr;
    }
    self->proxyEvents_.version = PW_VERSION_PROXY_EVENTS;
    self->proxyEvents_.bound = [](void* data, std::uint32_t id) {
        static_cast<DeviceObject*>(data)->bound_(id);
    };
    self->proxyEvents_.error = [](void* data, int, int res, const char* message) {
        // PipeWire gives errors as negative errno values, hence the sign change when no message
        // comes along.
        static_cast<DeviceObject*>(data)->refused_(message != nullptr ? message
                                                                      : std::strerror(-res));
    };
    // The listener keeps a pointer to the event table instead of a copy, which is why the table is
    // a member and is filled before this call.
    pw_proxy_add_listener(self->proxy_, &self->proxyListener_, &self->proxyEvents_, self.get());
    return self;
}

DeviceObject::~DeviceObject() {
    // The proxy is null when the export failed. Otherwise the hook comes off first, so destroying
    // the proxy cannot call back into an object that is going away.
    if (proxy_ != nullptr) {
        spa_hook_remove(&proxyListener_);
        pw_proxy_destroy(proxy_);
    }
}

int DeviceObject::addListener(void* object, spa_hook* listener, const spa_device_events* events,
                              void* data) {
    auto* self = static_cast<DeviceObject*>(object);
    // A new listener learns the device's properties at once, and only it.
    spa_hook_list saved;
    // Isolating sets the present listeners aside so that the emit below reaches the new one alone.
    // The join afterwards brings them back; without it they would hear nothing more.
    spa_hook_list_isolate(&self->hooks_, &saved, listener, events, data);
    spa_device_info info{};
    info.version = SPA_VERSION_DEVICE_INFO;
    // The mask names the fields that listeners should read; props would be ignored without its
    // bit.
    info.change_mask = SPA_DEVICE_CHANGE_MASK_FLAGS | SPA_DEVICE_CHANGE_MASK_PROPS;
    info.props = &self->dict_;
    spa_device_emit_info(&self->hooks_, &info);
    spa_hook_list_join(&self->hooks_, &saved);
    return 0;
}

int DeviceObject::sync(void* object, int seq) {
    auto* self = static_cast<DeviceObject*>(object);
    // There is no pending work to wait for, so the answer goes out before the call returns, with
    // the caller's own sequence number to match it by.
    spa_device_emit_result(&self->hooks_, seq, 0, 0, nullptr);
    return 0;
}

int DeviceObject::enumParams(void*, int, std::uint32_t, std::uint32_t, std::uint32_t,
                             const spa_pod*) {
    return 0;  // no parameters
}

int DeviceObject::setParam(void*, std::uint32_t, std::uint32_t, const spa_pod*) {
    // Nothing can be set on a device that has only properties, and SPA methods report failure as a
    // negative errno.
    return -ENOTSUP;
}

}  // namespace hostos::tools::pipewire
