#include "platform/system_audio.h"

#include <pulse/def.h>

#include <utility>

#include "platform/system_slot.h"

namespace platform::system_audio {

namespace {

std::shared_ptr<SystemAudio> make_default() { return make_pulse(); }

constinit SystemSlot<SystemAudio, make_default> g_system;

struct PortRoute {
    uint32_t port_type;
    std::string_view route;
};

// An output's active port, by its type. Ports not named here (line out,
// USB, S/PDIF, analog without a jack kind, ...) give "unknown".
constexpr PortRoute kPortRoutes[] = {
    {PA_DEVICE_PORT_TYPE_BLUETOOTH, "bluetooth"},
    {PA_DEVICE_PORT_TYPE_HEADPHONES, "headphones"},
    {PA_DEVICE_PORT_TYPE_HEADSET, "headphones"},
    {PA_DEVICE_PORT_TYPE_SPEAKER, "built_in_speaker"},
    // HDMI ports also carry DisplayPort: the display's own speakers.
    {PA_DEVICE_PORT_TYPE_HDMI, "built_in_speaker"},
};

}  // namespace

std::shared_ptr<SystemAudio> system() { return g_system.get(); }

void set_for_tests(std::shared_ptr<SystemAudio> layer) { g_system.set_for_tests(std::move(layer)); }

std::string route_for(std::optional<uint32_t> port_type, std::string_view bus) {
    // A Bluetooth device is Bluetooth whatever its port says (a headset's
    // port is often "headset" or has no type at all).
    if (bus == "bluetooth") return "bluetooth";
    if (port_type)
        for (const auto& row : kPortRoutes)
            if (row.port_type == *port_type) return std::string(row.route);
    return "unknown";
}

}  // namespace platform::system_audio
