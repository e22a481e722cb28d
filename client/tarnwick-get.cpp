// tarnwick-get URL NAME: asks the download server to fetch URL, offering NAME in the save prompt. The bus
// starts the server when it is not running; the call returns as soon as the download has been started.
// It speaks to the bus through libdbus alone: a caller waits for its start before the server's does, and
// loading Qt would take several times as long as the call itself.
#include "busnames.h"

#include <dbus/dbus.h>

#include <cstdio>
#include <string>

namespace {

// The bus takes only valid UTF-8. Arguments are UTF-8 on this platform; a byte that starts no valid
// sequence becomes U+FFFD rather than failing the call.
std::string validUtf8(const char* text)
{
    static constexpr char Replacement[] = "\xEF\xBF\xBD";
    const std::string in(text);
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            out += in[i++];
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        }
        bool valid = length != 0 && i + length <= in.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(in[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        valid = valid && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(in, i, length);
            i += length;
        } else {
            out += Replacement;
            ++i;
        }
    }
    return out;
}

int fail(DBusError& error)
{
    std::fprintf(stderr, "tarnwick-get: %s\n", error.message ? error.message : "unknown D-Bus error");
    dbus_error_free(&error);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnwick-get URL NAME\n");
        return 2;
    }
    const std::string url = validUtf8(argv[1]);
    const std::string name = validUtf8(argv[2]);

    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (!bus)
        return fail(error);
    DBusMessage* call = dbus_message_new_method_call(busNames::raw::Service, busNames::raw::Path,
                                                     busNames::raw::Interface, busNames::raw::GetFile);
    const char* urlArg = url.c_str();
    const char* nameArg = name.c_str();
    if (!call || !dbus_message_append_args(call, DBUS_TYPE_STRING, &urlArg, DBUS_TYPE_STRING, &nameArg,
                                           DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "tarnwick-get: out of memory\n");
        return 1;
    }
    // Waits for the reply, so that a refusal reaches the caller; the bus starts the server if needed.
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
    dbus_message_unref(call);
    if (!reply) {
        dbus_connection_unref(bus);
        return fail(error);
    }
    dbus_message_unref(reply);
    dbus_connection_unref(bus);
    return 0;
}
