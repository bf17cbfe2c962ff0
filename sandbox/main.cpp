// kestrelo-sandbox: the substitute marketplace on loopback, for the demo
// and for trying the program without the internet.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "sandbox/sandbox.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

unsigned targetsOf(std::string_view list)
{
    unsigned mask = 0;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        const std::string_view name = list.substr(start, end - start);
        if (name == "shop") {
            mask |= kestrelo::sandbox::ShopPages;
        } else if (name == "item") {
            mask |= kestrelo::sandbox::ItemPages;
        } else if (name == "service") {
            mask |= kestrelo::sandbox::Service;
        } else if (name == "picture") {
            mask |= kestrelo::sandbox::Pictures;
        } else if (name == "all") {
            mask |= kestrelo::sandbox::AllTargets;
        }
        start = end + 1;
    }
    return mask;
}

void usage()
{
    std::puts(
        "usage: kestrelo-sandbox [options]\n"
        "  --print-config          print the [SERVICE] lines and demo credentials, then serve\n"
        "  --port N                main port (shop n listens on N + n); default: ephemeral\n"
        "  --seed N                content seed (default 1)\n"
        "  --shops N               number of shops (default 4)\n"
        "  --items-per-shop N      (default 30)\n"
        "  --items-per-page N      (default 12)\n"
        "  --desc-pictures N       description pictures per item (default 10)\n"
        "  --failing-pictures      descriptions also hold a missing and a blank picture\n"
        "  --https-desc-pictures N descriptions also hold one line of N https pictures\n"
        "  --awkward-titles        items 1-3: a 200-character title, raw double quotes in titles\n"
        "  --latency MS            delay before every reply\n"
        "  --hang LIST             never answer: shop,item,service,picture,all\n"
        "  --reset LIST            reset the connection mid-body for these\n"
        "  --not-found LIST        answer 404 for these\n"
        "  --huge-body LIST        stream these replies padded to --huge-mb MB, without a length\n"
        "  --huge-mb N             size of a huge reply (default 40)\n"
        "  --blank-pixel           every picture is the blank pixel GIF\n"
        "  --picture-error NAME    pictures get an error reply: 500, 403, 503, 410, 404-short,\n"
        "                          html-200, json-200\n"
        "  --picture-error-only T  only pictures whose path holds T (e.g. _m1. for first main pictures)\n"
        "  --malformed-xml         cut every service reply in half\n"
        "  --route-error R         error replies on route first|second|gateway\n"
        "  --exhaust KEY           error replies for this credential");
}

}  // namespace

int main(int argc, char** argv)
{
    kestrelo::sandbox::SandboxOptions options;
    kestrelo::sandbox::Knobs knobs;
    bool printConfig = false;
    std::vector<std::string> exhausted;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        auto value = [&]() -> std::string { return hasValue ? argv[++i] : std::string(); };
        if (arg == "--print-config") {
            printConfig = true;
        } else if (arg == "--port" && hasValue) {
            options.basePort = static_cast<std::uint16_t>(std::atoi(value().c_str()));
        } else if (arg == "--seed" && hasValue) {
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--shops" && hasValue) {
            options.shopCount = std::atoi(value().c_str());
        } else if (arg == "--items-per-shop" && hasValue) {
            options.itemsPerShop = std::atoi(value().c_str());
        } else if (arg == "--items-per-page" && hasValue) {
            options.itemsPerPage = std::atoi(value().c_str());
        } else if (arg == "--desc-pictures" && hasValue) {
            options.descPictures = std::atoi(value().c_str());
        } else if (arg == "--https-desc-pictures" && hasValue) {
            options.httpsDescPictures = std::atoi(value().c_str());
        } else if (arg == "--failing-pictures") {
            options.failingDescPictures = true;
        } else if (arg == "--awkward-titles") {
            options.awkwardTitles = true;
        } else if (arg == "--latency" && hasValue) {
            knobs.latencyMs = std::atoi(value().c_str());
        } else if (arg == "--hang" && hasValue) {
            knobs.hang = targetsOf(value());
        } else if (arg == "--reset" && hasValue) {
            knobs.resetMidBody = targetsOf(value());
        } else if (arg == "--not-found" && hasValue) {
            knobs.notFound = targetsOf(value());
        } else if (arg == "--huge-body" && hasValue) {
            knobs.hugeBody = targetsOf(value());
        } else if (arg == "--huge-mb" && hasValue) {
            knobs.hugeBodyBytes = static_cast<std::size_t>(std::max(1, std::atoi(value().c_str()))) << 20;
        } else if (arg == "--blank-pixel") {
            knobs.blankPixel = true;
        } else if (arg == "--picture-error" && hasValue) {
            knobs.pictureError = kestrelo::sandbox::Sandbox::pictureErrorReply(value());
            if (knobs.pictureError.status == 0) {
                usage();
                return 2;
            }
        } else if (arg == "--picture-error-only" && hasValue) {
            knobs.pictureErrorPart = value();
        } else if (arg == "--malformed-xml") {
            knobs.malformedXml = true;
        } else if (arg == "--route-error" && hasValue) {
            const std::string route = value();
            knobs.routeError[route == "first" ? 0 : route == "second" ? 1 : 2] = true;
        } else if (arg == "--exhaust" && hasValue) {
            exhausted.push_back(value());
        } else {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    options.latencyMs = knobs.latencyMs;

    kestrelo::sandbox::Sandbox sandbox;
    if (!sandbox.start(options)) {
        std::fprintf(stderr, "kestrelo-sandbox: cannot listen on 127.0.0.1\n");
        return 1;
    }
    sandbox.setKnobs(knobs);
    for (const auto& key : exhausted) {
        sandbox.setCredentialExhausted(key, true);
    }
    if (printConfig) {
        std::fputs(sandbox.printConfig().c_str(), stdout);
    } else {
        std::printf("kestrelo-sandbox listening on http://%s/ (use --print-config for the settings)\n",
                    sandbox.host().c_str());
    }
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (gStop == 0) {
        ::pause();
    }
    sandbox.stop();
    return 0;
}
