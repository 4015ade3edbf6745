// A camera's Device object in PipeWire (media.class Video/Device), exported by this client, so that
// session managers and desktop programs (wpctl, GStreamer's device monitor) see a camera device
// that the camera's nodes belong to (their device.id).
//
// The device has no parameters and manages no objects of its own: the nodes are this client's
// streams. It needs the daemon's client-device module (loaded by PipeWire's default
// configuration); without it the daemon refuses the export, which `refused` reports.
//
// Threads: the thread of the PipeWire loop of `core`.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/monitor/device.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hostos::tools::pipewire {

class DeviceObject {
  public:
    // Exports a device with these properties; then either `bound` gets its global id once
    // PipeWire made it, or `refused` PipeWire's reason. None when this client cannot export
    // devices at all, the reason in *why.
    static std::unique_ptr<DeviceObject> create(pw_core* core,
                                                std::map<std::string, std::string> props,
                                                std::function<void(std::uint32_t)> bound,
                                                std::function<void(const std::string&)> refused,
                                                std::string* why);
    // Withdraws the device.
    ~DeviceObject();
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

  private:
    DeviceObject() = default;
    static int addListener(void* object, spa_hook* listener, const spa_device_events* events,
                           void* data);
    static int sync(void* object, int seq);
    static int enumParams(void* object, int seq, std::uint32_t id, std::uint32_t start,
                          std::uint32_t max, const spa_pod* filter);
    static int setParam(void* object, std::uint32_t id, std::uint32_t flags, const spa_pod* param);

    std::map<std::string, std::string> props_;
    std::vector<spa_dict_item> items_;
    spa_dict dict_{};
    spa_device device_{};
    spa_device_methods methods_{};
    spa_hook_list hooks_{};
    pw_proxy* proxy_ = nullptr;
    spa_hook proxyListener_{};
    pw_proxy_events proxyEvents_{};
    std::function<void(std::uint32_t)> bound_;
    std::function<void(const std::string&)> refused_;
};

}  // namespace hostos::tools::pipewire
