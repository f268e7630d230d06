// Listing the serial devices, and with --probe which of them have a reader.
#include <algorithm>
#include <cstdlib>

#include "tool.h"
#include "tools/pkmifare232/port_diag_linux.h"

namespace pkm::tools {

static void cmd_ports(Context& ctx) {
    const std::vector<PortInfo> ports = list_ports(ctx.args.has("probe"), ctx.args.has("all"));
    std::vector<Json> items;
    // The device column is as wide as its longest entry (a link into a
    // long folder and its target), so that the columns stay aligned.
    const auto device_text = [](const PortInfo& p) {
        return p.path + (p.target.empty() ? "" : " -> " + p.target);
    };
    int width = 34;
    for (const PortInfo& p : ports) width = std::max(width, static_cast<int>(device_text(p).size()));
    if (ports.empty())
        ctx.say("no serial devices found\n");
    else
        ctx.say("%-*s %-6s %s\n", width, "DEVICE", "PORT", "STATUS");
    for (const PortInfo& p : ports) {
        const std::string dev = device_text(p);
        ctx.say("%-*s %-6s %s\n", width, dev.c_str(),
                p.port >= 0 ? std::to_string(p.port).c_str() : "-", p.status.c_str());
        if (!p.usb_id.empty())
            ctx.say("    USB %s %s%s%s%s\n", p.usb_id.c_str(), p.manufacturer.c_str(),
                    p.manufacturer.empty() ? "" : " ", p.product.c_str(),
                    p.serial.empty() ? "" : (", serial " + p.serial).c_str());
        if (!p.udev_rule.empty()) ctx.say("    udev: %s\n", p.udev_rule.c_str());
        Json j;
        j.str("device", p.path);
        if (!p.target.empty()) j.str("target", p.target);
        if (p.port >= 0)
            j.num("port", p.port);
        else
            j.null("port");  // a device no port number reaches
        j.str("status", p.status).boolean("reader", p.reader);
        if (!p.usb_id.empty())
            j.str("usb_id", p.usb_id)
                .str("serial", p.serial)
                .str("product", p.product)
                .str("manufacturer", p.manufacturer);
        if (p.console) j.boolean("console", true);
        if (!p.udev_rule.empty()) j.str("udev", p.udev_rule);
        if (p.reader) {
            std::string v = p.version;
            v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
            j.str("version", v);
        }
        items.push_back(j);
    }
    std::vector<Json> warnings;
    for (const LatencyInfo& l : usb_latency_timers()) {
        if (l.ms < kLatencyWarnMs) continue;
        const std::string advice = latency_advice(l);
        ctx.warn(advice);
        warnings.push_back(Json()
                               .str("device", l.device)
                               .num("latency_timer_ms", l.ms)
                               .str("advice", advice));
    }
    if (const char* dir = std::getenv("PKMIFARE232_PORT_DIR"); dir && *dir)
        ctx.say("PKMIFARE232_PORT_DIR=%s: port numbers reach only its com<N> entries\n", dir);
    ctx.out.list("ports", items).list("latency_warnings", warnings);
}

// The ports command's row of the command table.
std::vector<cli::Command> ports_command_rows() {
    return {
        {"ports", "Ports", "", "list serial devices (--probe: which have a reader)",
         R"(Lists the serial devices the kernel knows (from /sys, opening none):
ttyS* with a UART behind them (--all: every one), ttyUSB*, ttyACM*, then
/dev/com* and the com<N> entries of $PKMIFARE232_PORT_DIR; for each the
port number that reaches it, for a USB adapter its vendor:product,
maker, product name and serial number, and a udev rule that gives it a
port number for good.
--probe also asks each device for the reader's version (up to about 1 s
for each without a reader). It never probes the system console, a ttyS
without a UART, or a device another program has open, and gives each
device it probes its line settings back before closing it.
Warns about USB-serial adapters whose latency timer is 10 ms or more and
says how to lower it.)",
         "pkmifare232 ports\npkmifare232 ports --probe\npkmifare232 --json ports --probe",
         {{"all"}, {"probe"}, {"no-probe"}}, 0, 0, false,
         cmd_ports},
    };
}

}  // namespace pkm::tools
