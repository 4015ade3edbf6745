/*
 * Takes a snapshot of the camera as the platform publishes it and signals when it differs from the
 * last one. A snapshot goes from the system object to its devices, picks the one with the camera's
 * identifier, then looks through its streams; the installed version comes from a bundle on disk
 * and does not depend on that walk. The property readers turn a failed call into an empty result,
 * so a partial answer gives a partial snapshot. The timer and direct requests end in the same
 * look, which keeps the last snapshot for comparison.
 */
#include "app/core/PlatformProbe.h"

#include <QDir>
#include <vector>

#include "common/Identifiers.h"
#include "hostos/cf.h"
#include "hostos/cmio.h"
#include "hostos/ns.h"

namespace orvane::app {
namespace {

cmio::ObjectPropertyAddress address(
    cmio::PropertySelector selector,
    cmio::PropertyScope scope = cmio::kCMIOObjectPropertyScopeGlobal) {
    return {selector, scope, cmio::kCMIOObjectPropertyElementMain};
}

cmio::OSStatus objectList(cmio::ObjectID object, const cmio::ObjectPropertyAddress& where,
                          std::vector<cmio::ObjectID>* out) {
    std::uint32_t size = 0;
    // The size is asked first so that the vector can be allocated; a failure here leaves `out` as
    // the caller passed it.
    if (const auto status = cmio::objectGetPropertyDataSize(object, &where, 0, nullptr, &size)) {
        return status;
    }
    out->assign(size / sizeof(cmio::ObjectID), 0);
    std::uint32_t used = 0;
    const auto status =
        cmio::objectGetPropertyData(object, &where, 0, nullptr, size, &used, out->data());
    // The list may have become shorter between the two calls, so it is cut to what was really
    // filled: room for three ids with two written becomes two.
    out->resize(used / sizeof(cmio::ObjectID));
    return status;
}

std::string stringProperty(cmio::ObjectID object, cmio::PropertySelector selector) {
    const auto where = address(selector);
    cf::StringRef raw = nullptr;
    std::uint32_t used = 0;
    if (cmio::objectGetPropertyData(object, &where, 0, nullptr, sizeof raw, &used, &raw) != 0) {
        return {};
    }
    return cf::String::adopt(raw).str();
}

std::optional<std::uint32_t> u32Property(cmio::ObjectID object, cmio::PropertySelector selector) {
    const auto where = address(selector);
    std::uint32_t value = 0, used = 0;
    if (cmio::objectGetPropertyData(object, &where, 0, nullptr, sizeof value, &used, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

QString platformStateDir() {
    const QByteArray state = qgetenv("HOSTOS_STATE_DIR");
    // This variable names the folder itself, whereas XDG_STATE_HOME gets a subfolder: /x there
    // gives /x/hostos. A variable set to nothing counts as unset.
    if (!state.isEmpty()) return QString::fromLocal8Bit(state);
    const QByteArray xdg = qgetenv("XDG_STATE_HOME");
    if (!xdg.isEmpty()) return QString::fromLocal8Bit(xdg) + QStringLiteral("/hostos");
    return QDir::homePath() + QStringLiteral("/.local/state/hostos");
}

PlatformSnapshot probePlatform() {
    PlatformSnapshot s;
    std::vector<cmio::ObjectID> devices;
    const auto status = objectList(cmio::kObjectSystemObject,
                                   address(cmio::kCMIOHardwarePropertyDevices), &devices);
    // Only this one status means that no daemon is there; another error still counts as an answer,
    // with no devices to look at.
    s.daemonAnswers = status != cmio::kCMIOHardwareNotRunningError;
    for (const cmio::ObjectID device : status == 0 ? devices : std::vector<cmio::ObjectID>{}) {
        if (stringProperty(device, cmio::kCMIODevicePropertyDeviceUID) !=
            orvane::CameraIdentifier) {
            continue;
        }
        s.cameraPublished = true;
        s.deviceID = device;
        s.runningSomewhere =
            u32Property(device, cmio::kCMIODevicePropertyDeviceIsRunningSomewhere).value_or(0) != 0;
        for (const auto scope :
             {cmio::kCMIODevicePropertyScopeInput, cmio::kCMIODevicePropertyScopeOutput}) {
            std::vector<cmio::ObjectID> streams;
            objectList(device, address(cmio::kCMIODevicePropertyStreams, scope), &streams);
            for (const cmio::ObjectID stream : streams) {
                // The first stream with direction 1 wins, input scope before output scope. A
                // direction that cannot be read is not equal to 1, so that stream is passed over.
                if (s.sourceStream == 0 &&
                    u32Property(stream, cmio::kCMIOStreamPropertyDirection) == 1u) {
                    s.sourceStream = stream;
                }
            }
        }
        break;
    }
    const std::string extension(orvane::kExtensionIdentifier);
    const auto installed = ns::Bundle::bundleWithPath(
        (platformStateDir() + QStringLiteral("/extensions/")).toStdString() + extension +
        ".systemextension");
    // Without a readable version the field stays empty, which stands for not installed.
    if (const auto version = installed.infoDictionary().string("CFBundleShortVersionString")) {
        s.installedVersion = QString::fromStdString(*version);
    }
    return s;
}

PlatformProbe::PlatformProbe(QObject* parent) : QObject(parent) {
    // Lets a snapshot travel through a queued connection to a receiver on another thread.
    qRegisterMetaType<PlatformSnapshot>();
}

void PlatformProbe::start() {
    // A second start() finds the timer and only restarts it, so the timeout is never connected
    // twice.
    if (timer_ == nullptr) {
        timer_ = new QTimer(this);
        timer_->setInterval(1000);
        connect(timer_, &QTimer::timeout, this, [this] { look(false); });
    }
    timer_->start();
    look(true);
}

void PlatformProbe::refresh() {
    look(true);
}

void PlatformProbe::look(bool always) {
    const PlatformSnapshot now = probePlatform();
    // A timer look is silent when nothing changed; first_ lets the very first one through even if
    // it equals the default snapshot.
    if (!always && !first_ && now == last_) return;
    first_ = false;
    last_ = now;
    emit changed(now);
}

}  // namespace orvane::app
