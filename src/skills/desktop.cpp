/*
 * Implements the desktop skill on Linux. Schema lists eight actions and uses oneOf to state the
 * fields each one requires. Execute checks the requested action's fields, then fails screenshot,
 * move, click, scroll, key and text as unsupported on this platform. Clipboard and open run
 * external programs through RunProgram, which kills the child when the context is cancelled and
 * caps the captured output.
 */
#include "skills/desktop.h"

#include <csignal>

#include "base/gotext.h"
#include "base/process.h"
#include "base/text.h"
#include "skills/params.h"

namespace ferrow::skills {
namespace {

// Used only in the unsupported-platform messages.
constexpr const char* kArch = gotext::kGoArch;
constexpr const char* kOS = "linux";

// How long output is still read after a cancel killed the program.
constexpr std::chrono::milliseconds kDesktopWaitDelay{500};

Error InputUnsupported() { return Errorf("desktop input not supported on {}/{}", kOS, kArch); }

// x is checked before y, so when both are missing only x is reported.
Status NeedXY(const Args& args) {
  // A numeric text does not count.
  if (!findNumberParam(args, "x")) return Failf("x parameter is required (integer)");
  if (!findNumberParam(args, "y")) return Failf("y parameter is required (integer)");
  return {};
}

// Runs a program found on the search path (no shell), feeding `input`, and
// returns its standard output (with standard error when `merge_err`). A
// cancelled context kills it. Failure texts: the start error, or
// "exit status N" / "signal: killed".
struct RunResult {
  std::string out;
  std::optional<Error> err;
};
// Standard input is null when there is no input, so the child reads end of file at once; otherwise
// it is a pipe.
RunResult RunProgram(const Context& ctx, std::vector<std::string> argv, std::string_view input, bool merge_err) {
  RunResult r;
  ProcessOptions o;
  o.argv = std::move(argv);
  o.in = input.empty() ? Stdio::kNull : Stdio::kPipe;
  o.out = Stdio::kPipe;
  // With merge_err, standard error is joined into out; without it, standard error is discarded.
  o.err = merge_err ? Stdio::kPipe : Stdio::kNull;
  o.err_to_out = merge_err;
  auto started = Process::Start(o);
  // A failed start returns empty output together with the start error.
  if (!started) {
    r.err = started.error();
    return r;
  }
  std::shared_ptr<Process> proc = *started;
  // Cancellation kills the child; the registration is reset only after Wait, so it is gone by the
  // time the function returns.
  CancelRegistration kill = ctx.on_cancel([proc] { proc->Signal(SIGKILL); });
  // Shared by both streams, so the limit bounds their total. For example, with a limit of 10 and 8
  // bytes held, a 5-byte chunk adds 2. Returning true keeps the pipes draining past the limit.
  auto keep = [&](std::string_view d) {
    if (r.out.size() < kDesktopOutputLimit) r.out.append(d.substr(0, kDesktopOutputLimit - r.out.size()));
    return true;
  };
  auto io = Communicate(*proc, ctx, input, keep, keep, kDesktopWaitDelay);
  // When Communicate reports it gave up, the child is killed so the Wait below returns.
  if (io.gave_up) proc->Signal(SIGKILL);
  int status = proc->Wait();
  kill.reset();
  // A non-zero exit or a signal sets the error, while any captured output is still returned.
  if (!ExitedOK(status)) r.err = Error(gotext::ExitText(status));
  return r;
}

}  // namespace

std::shared_ptr<Skill> NewDesktopSkill(log::Logger logger) { return std::make_shared<DesktopSkill>(std::move(logger)); }

json DesktopSkill::Schema() const {
  // Builds a string property whose enum lists the given values in order.
  auto enum_prop = [](std::string_view desc, std::initializer_list<const char*> values) {
    json p = Property("string", desc);
    p["enum"] = json::array();
    for (const char* v : values) p["enum"].push_back(v);
    return p;
  };
  json props = {
      {"action", enum_prop("Action to perform: screenshot, move, click, scroll, key, text, clipboard, open",
                           {"screenshot", "move", "click", "scroll", "key", "text", "clipboard", "open"})},
      {"x", Property("integer", "X screen coordinate (for move, click, scroll)")},
      {"y", Property("integer", "Y screen coordinate (for move, click, scroll)")},
      {"button", enum_prop("Mouse button: left (default) or right (for click)", {"left", "right"})},
      {"double", Property("boolean", "Double click (for click, default: false)")},
      {"direction", enum_prop("Scroll direction (for scroll)", {"up", "down", "left", "right"})},
      {"amount", Property("integer", "Scroll amount in lines (for scroll, default: 3)")},
      {"key", Property("string", "Key combo to press, e.g. \"return\", \"cmd+c\", \"escape\" (for key action)")},
      {"text", Property("string", "Text string to type (for text action)")},
      {"quality", Property("integer", "JPEG quality 1-100 (default: 60, for screenshot)")},
      {"max_width",
       Property("integer", "Max screenshot width in pixels, maintains aspect ratio (default: 1280, for screenshot)")},
      {"application",
       Property("string", "Application name to open, e.g. \"Slack\", \"Google Chrome\" (for open action)")},
      {"url", Property("string", "URL to open in the application (for open action, optional)")},
  };
  struct Alt {
    const char* action;
    std::vector<const char*> required;
  };
  // Each entry becomes a oneOf branch that fixes action to one value and names its required
  // fields.
  const Alt alts[] = {
      {"screenshot", {"action"}},
      {"move", {"action", "x", "y"}},
      {"click", {"action", "x", "y"}},
      {"scroll", {"action", "x", "y", "direction", "amount"}},
      {"key", {"action", "key"}},
      {"text", {"action", "text"}},
      {"clipboard", {"action"}},
      {"open", {"action", "application"}},
  };
  json one_of = json::array();
  for (const auto& a : alts)
    one_of.push_back({{"properties", {{"action", {{"const", a.action}}}}}, {"required", a.required}});
  return json{{"type", "object"}, {"properties", props}, {"required", {"action"}}, {"oneOf", one_of}};
}

Result<Blocks> DesktopSkill::Execute(const Context& ctx, const Args& args) {
  std::string action = getStringParam(args, "action");
  if (action.empty()) return Failf("action parameter is required");

  if (action == "screenshot") {
    // Defaults used when the arguments give no acceptable value.
    int64_t quality = 60, max_width = 1280;
    // The range applies to the number as given, before its fraction is cut.
    if (auto q = findNumberAsGiven(args, "quality"); q && *q >= 1 && *q <= 100)
      quality = *findNumberParam(args, "quality");
    // A zero or negative width keeps the default of 1280.
    if (auto w = findNumberParam(args, "max_width"); w && *w > 0) max_width = *w;
    logger_.info("Taking screenshot", {log::F("quality", quality), log::F("max_width", max_width)});
    // The values are only logged; capture fails on this platform every time.
    return Fail(Wrap(Errorf("desktop screenshot not yet supported on {}/{}", kOS, kArch), "screen capture failed"));
  }
  if (action == "move" || action == "click") {
    if (auto s = NeedXY(args); !s) return Fail(s.error());
    return Fail(InputUnsupported());
  }
  if (action == "scroll") {
    if (auto s = NeedXY(args); !s) return Fail(s.error());
    if (getStringParam(args, "direction").empty())
      return Failf("direction parameter is required for scroll (up/down/left/right)");
    return Fail(InputUnsupported());
  }
  if (action == "key") {
    if (getStringParam(args, "key").empty())
      return Failf("key parameter is required for key action (e.g. \"return\", \"cmd+c\")");
    return Fail(InputUnsupported());
  }
  if (action == "text") {
    if (getStringParam(args, "text").empty()) return Failf("text parameter is required for text action");
    return Fail(InputUnsupported());
  }
  if (action == "clipboard") {
    std::string text = getStringParam(args, "text");
    // A non-empty text writes the clipboard; an empty or missing text reads it, so an empty string
    // cannot be written.
    if (!text.empty()) {
      auto r = RunProgram(ctx, {"pbcopy"}, text, false);
      if (r.err) return Fail(Wrap(*r.err, "clipboard write failed"));
      logger_.info("Clipboard written", {log::F("length", static_cast<int64_t>(text.size()))});
      // The reply counts characters while the log counts bytes; for example, "héllo" reports 5
      // characters and logs 6 bytes.
      return TextResult(fmt::format("Copied {} characters to clipboard", text::RuneCount(text)));
    }
    auto r = RunProgram(ctx, {"pbpaste"}, {}, false);
    if (r.err) return Fail(Wrap(*r.err, "clipboard read failed"));
    logger_.info("Clipboard read", {log::F("length", static_cast<int64_t>(r.out.size()))});
    return TextResult(std::move(r.out));
  }
  if (action == "open") {
    std::string app = getStringParam(args, "application");
    if (app.empty()) return Failf("application parameter is required for open action");
    // The arguments go to the program without a shell, so spaces in the application name or URL
    // need no quoting.
    std::vector<std::string> argv = {"open", "-a", app};
    if (std::string url = getStringParam(args, "url"); !url.empty()) argv.push_back(url);
    auto r = RunProgram(ctx, std::move(argv), {}, true);
    // Standard error was merged into the output, so the program's own messages appear in the
    // failure text.
    if (r.err) return Failf("open failed: {} (output: {})", r.err->message(), r.out);
    logger_.info("Opened application", {log::F("app", app)});
    return TextResult("Opened " + app);
  }
  // Any other action name, including one in the wrong case, lands here.
  return Failf("unsupported action: {} (supported: screenshot, move, click, scroll, key, text, clipboard, open)", action);
}

}  // namespace ferrow::skills
