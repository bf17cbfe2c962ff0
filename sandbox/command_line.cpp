/*
 * Turns the sandbox's command-line arguments into one SandboxCommandLine and supplies the usage
 * text that describes them. A single left-to-right pass compares each argument with the known
 * option names, takes the next argument where a value is needed, and stores the result in the
 * server options, the fault knobs or the line's own flags. Lists of reply kinds become bit masks,
 * and the stricter numeric options go through a digits-only reader. Nothing is printed or started
 * here: a refused argument only clears the line's ok flag, so a caller has to look at that flag
 * before using the rest.
 */
#include "sandbox/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace kestrelo::sandbox {
namespace {

// Combines comma-separated names into one mask of target bits. Names must match exactly, without
// spaces around them; an unknown or empty name adds no bit and is not reported, so "shop,,item"
// gives ShopPages | ItemPages and an empty list gives 0.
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
            mask |= ShopPages;
        } else if (name == "item") {
            mask |= ItemPages;
        } else if (name == "service") {
            mask |= Service;
        } else if (name == "picture") {
            mask |= Pictures;
        } else if (name == "all") {
            mask |= AllTargets;
        }
        // Steps past the comma. After the last name this is one more than the list's size, which
        // ends the loop: in "shop,item" start goes 0, 5, 10, and 10 is past the size of 9.
        start = end + 1;
    }
    return mask;
}

// A whole number from 0 up, all digits; -1 otherwise.
int count(const std::string& text)
{
    // Nine digits is the limit because 999999999 still fits a 32-bit int, so atoi below cannot
    // overflow. The empty test is needed because all_of holds for an empty text.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return std::atoi(text.c_str());
}

}  // namespace

// Returns a string literal, which the caller must not free. The option names and defaults here are
// plain text with no link to the parser, so a change to an option has to be made in both places.
const char* sandboxUsage()
{
    return "usage: kestrelo-sandbox [options]\n"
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
           "  --shop-changes SEED     every shop's listing changes once, drawn from SEED: about a tenth of\n"
           "                          its items each are added, removed, repriced, restocked and get a\n"
           "                          longer description; the change shows from the shop's second full\n"
           "                          crawl on (after every page of the whole shop has been served)\n"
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
           "  --exhaust KEY           error replies for this credential\n"
           "  --rate-limit N          per host (port): more than N requests a second get 429\n"
           "  --retry-after S         the 429's Retry-After in seconds (default 1); 'none' sends none\n"
           "  --retry-after-date      write the Retry-After as an HTTP date\n"
           "  --block-after N         per host: after N requests answer a 200 verification page to\n"
           "                          everything until the host has been left alone for --block-pause\n"
           "  --block-pause S         seconds of quiet that end a block (default 30)\n"
           "  --login-redirect        answer every request with 302 to the login page\n";
}

// Given twice, an option keeps its last value, except that --exhaust collects its values and
// --route-error adds routes. Target lists replace each other too: "--hang shop --hang item" hangs
// only items. What was read before a refused argument stays in the result.
SandboxCommandLine readSandboxCommandLine(const std::vector<std::string>& arguments)
{
    SandboxCommandLine line;
    SandboxOptions& options = line.options;
    Knobs& knobs = line.knobs;
    // Stopping at the first failure matters because several branches assign line.ok outright; a
    // later valid option would otherwise turn it true again. Help also ends the pass, so arguments
    // after it are not examined.
    for (std::size_t i = 0; i < arguments.size() && line.ok && !line.help; ++i) {
        const std::string_view arg = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        // Moves i onto the value, so the loop's own step then skips it. A branch must therefore
        // call this just once and keep the result if it needs it twice. An option whose value is
        // missing at the end of the line fails its hasValue test and falls through to the final
        // else, which refuses it.
        auto value = [&]() -> std::string { return hasValue ? arguments[++i] : std::string(); };
        if (arg == "--print-config") {
            line.printConfig = true;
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
        } else if (arg == "--shop-changes" && hasValue) {
            const std::string seed = value();
            // Nineteen digits always fit 64 bits (the largest is below 2^64, about 1.8e19), so
            // strtoull cannot clamp the seed.
            line.ok = !seed.empty() && seed.size() <= 19 &&
                      std::all_of(seed.begin(), seed.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (line.ok) {
                options.shopChangesSeed = std::strtoull(seed.c_str(), nullptr, 10);
            }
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
            // The shift turns megabytes into bytes, 40 giving 41943040. The cast comes first
            // because 2048 shifted as a 32-bit int would already overflow. Zero, a negative number
            // or text without a number counts as 1.
            knobs.hugeBodyBytes = static_cast<std::size_t>(std::max(1, std::atoi(value().c_str()))) << 20;
        } else if (arg == "--blank-pixel") {
            knobs.blankPixel = true;
        } else if (arg == "--picture-error" && hasValue) {
            knobs.pictureError = Sandbox::pictureErrorReply(value());
            // A status of 0 in the reply looked up marks the name as refused.
            line.ok = knobs.pictureError.status != 0;
        } else if (arg == "--picture-error-only" && hasValue) {
            knobs.pictureErrorPart = value();
        } else if (arg == "--malformed-xml") {
            knobs.malformedXml = true;
        } else if (arg == "--route-error" && hasValue) {
            const std::string route = value();
            knobs.routeError[route == "first" ? 0 : route == "second" ? 1 : 2] = true;
        } else if (arg == "--exhaust" && hasValue) {
            line.exhausted.push_back(value());
        } else if (arg == "--rate-limit" && hasValue) {
            knobs.rateLimit = count(value());
            // Refuses 0 as well as count's -1, whereas --block-after accepts 0.
            line.ok = knobs.rateLimit > 0;
        } else if (arg == "--retry-after" && hasValue) {
            const std::string seconds = value();
            knobs.retryAfterSeconds = seconds == "none" ? -1 : count(seconds);
            // "none" is stored as -1, the same number count gives for bad text, so the text itself
            // has to be tested to tell the two apart.
            line.ok = seconds == "none" || knobs.retryAfterSeconds >= 0;
        } else if (arg == "--retry-after-date") {
            knobs.retryAfterAsDate = true;
        } else if (arg == "--block-after" && hasValue) {
            knobs.blockAfter = count(value());
            line.ok = knobs.blockAfter >= 0;
        } else if (arg == "--block-pause" && hasValue) {
            const int seconds = count(value());
            knobs.blockPauseMs = seconds * 1000;
            line.ok = seconds >= 0 && seconds <= 86400;
        } else if (arg == "--login-redirect") {
            knobs.loginRedirect = AllTargets;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else {
            line.ok = false;
        }
    }
    // The latency is held in both structures; copying it after the loop keeps them equal whichever
    // --latency came last, or when none was given.
    options.latencyMs = knobs.latencyMs;
    return line;
}

}  // namespace kestrelo::sandbox
