#include "search/grep_engine.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/task.h"
#include "base/text.h"
#include "search/grep_prefilter.h"

namespace ferrow::search {

namespace grep {

namespace {

constexpr size_t kMaxLineShown = 100;
constexpr size_t kLineCut = 97;

const char kInstallTip[] =
    "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. `brew install ripgrep` "
    "(macOS) or `apt install ripgrep` (Debian/Ubuntu); see: https://github.com/BurntSushi/ripgrep#installation\n";

std::string CaseLabel(bool cs) { return cs ? " (case sensitive)" : " (case insensitive)"; }
std::string ContextLabel(const GrepOptions& o) {
  if (o.context_before > 0 || o.context_after > 0) {
    return fmt::format(" (±{}/{} lines context)", o.context_before, o.context_after);
  }
  return "";
}

// Go-style text of a refused expression.
std::string RegexError(const RE2& re) {
  const char* what = "invalid syntax";
  switch (re.error_code()) {
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "bad repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    default: break;
  }
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

std::string ShownLine(std::string_view line) { return CutLine(text::TrimSpace(line)); }

// Newlines in data[from, to).
int64_t CountLines(std::string_view data, size_t from, size_t to) {
  int64_t n = 0;
  for (const char* p = data.data() + from, *end = data.data() + to;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
    ++n;
  }
  return n;
}

// The hits of one file's content. Lines are found around each hit as they
// are needed (no table of the whole file's lines), and the windows stop
// being kept once the file's part passes kMaxAnswerBytes: a file of
// millions of short lines and a context of as many costs no more than the
// bound.
bool SearchContent(const LineSearcher& s, const GrepOptions& o, std::string_view data, FileHits& h) {
  std::vector<size_t> hits;
  s.Find(data, TakeCap(o), hits);
  if (hits.empty()) return false;
  // Split at "\n", a final line break yielding one last empty line; the
  // count is needed only where a window may reach the end.
  const int64_t n = o.context_after > 0 ? CountLines(data, 0, data.size()) + 1 : INT64_MAX;
  auto next_start = [&](size_t b) {
    const void* nl = std::memchr(data.data() + b, '\n', data.size() - b);
    return nl == nullptr ? data.size() + 1 : static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
  };
  auto prev_start = [&](size_t b) {  // b > 0: the start of the line before the one at b
    const void* nl = b > 1 ? memrchr(data.data(), '\n', b - 1) : nullptr;
    return nl == nullptr ? size_t{0} : static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
  };
  int64_t li = 0;  // the line that starts at `lb`
  size_t lb = 0;
  size_t printed = 0;  // the bytes of the file's part so far, as PrintWindows prints it
  for (size_t hit : hits) {
    li += CountLines(data, lb, hit);
    lb = hit;
    const auto w = Window(li, n, o);
    if (!h.windows.empty() && h.windows.back() == w) {
      // Printed once with the match before.
      h.matches.push_back(li);
      h.windows.push_back(w);
      continue;
    }
    const size_t kept_lines = h.lines.size();
    // The lines of the window kept for the matches before are printed again.
    for (auto it = std::lower_bound(h.lines.begin(), h.lines.end(), w.first,
                                    [](const auto& l, int64_t k) { return l.first < k; });
         it != h.lines.end() && it->first < w.second; ++it) {
      printed += PrintedLineBytes(it->first, it->second.size());
    }
    int64_t k = h.lines.empty() ? w.first : std::max(w.first, h.lines.back().first + 1);
    if (k < w.second) {
      // From the match's line to the first one not kept yet (every line
      // of the window exists).
      size_t b = lb;
      for (int64_t at = li; at > k; --at) b = prev_start(b);
      for (int64_t at = li; at < k; ++at) b = next_start(b);
      for (; k < w.second && printed <= kMaxAnswerBytes; ++k) {
        const size_t nb = next_start(b);
        h.lines.emplace_back(k, ShownLine(data.substr(b, nb - 1 - b)));
        printed += PrintedLineBytes(k, h.lines.back().second.size());
        b = nb;
      }
    }
    if (printed > kMaxAnswerBytes) {
      // An answer that takes this match passes the bound.
      h.lines.resize(kept_lines);
      h.over_at = h.matches.size() + 1;
      return true;
    }
    h.matches.push_back(li);
    h.windows.push_back(w);
  }
  return true;
}

// Reads a whole regular file into `buf` (reused between files, never
// zero-filled); anything else is refused without reading, so a FIFO or a
// device cannot block the search.
// In a mission's view the file is opened there (fs::View): a link that
// leads out of the view is not followed, and the file is passed over.
bool ReadRegular(const std::string& path, const fs::View* view, std::vector<char>& buf, size_t* len) {
  int fd;
  if (view != nullptr) {
    auto opened = view->Open(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return false;
    fd = opened->release();
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_t want = static_cast<size_t>(st.st_size) + 1;
  if (buf.size() < want) buf.resize(want);
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() + 64 * 1024 + buf.size() / 2);
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  *len = have;
  return true;
}

// What a file's hits hold in memory, about.
size_t HeldBytes(const FileHits& h) {
  size_t n = h.matches.size() * sizeof(int64_t) + h.windows.size() * sizeof(h.windows[0]);
  for (const auto& [k, text] : h.lines) n += sizeof(h.lines[0]) + text.capacity();
  return n;
}

}  // namespace

std::string CutLine(std::string_view s) {
  if (s.size() > kMaxLineShown) return std::string(s.substr(0, kLineCut)) + "...";
  return std::string(s);
}

std::pair<int64_t, int64_t> Window(int64_t idx, int64_t lines, const GrepOptions& o) {
  int64_t start = std::max<int64_t>(SatAdd(idx, o.context_before == INT64_MIN ? INT64_MAX : -o.context_before), 0);
  int64_t end = std::min<int64_t>(lines, SatAdd(SatAdd(idx, o.context_after), 1));
  return {start, end};
}

void LineSearcher::Find(std::string_view data, int64_t cap, std::vector<size_t>& hits) const {
  auto line_end = [&](size_t b) {
    size_t e = data.find('\n', b);
    return e == std::string_view::npos ? data.size() : e;
  };
  auto line_start = [&](size_t at, size_t floor) -> size_t {
    if (at <= floor) return floor;
    const void* nl = memrchr(data.data() + floor, '\n', at - floor);
    return nl == nullptr ? floor : static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
  };
  size_t pos = 0;
  while (static_cast<int64_t>(hits.size()) < cap) {
    size_t b = pos;
    if (literal) {
      size_t at = case_sensitive ? FindLiteral(data, pos, *literal, anchor) : FindFolded(data, pos, *literal);
      if (at == std::string_view::npos) break;
      b = line_start(at, pos);
    } else if (buffer_re) {
      re2::StringPiece input(data.data(), data.size());
      re2::StringPiece m;
      if (!buffer_re->Match(input, pos, data.size(), RE2::UNANCHORED, &m, 1)) break;
      b = line_start(static_cast<size_t>(m.data() - data.data()), pos);
    }
    size_t e = line_end(b);
    if (RE2::PartialMatch(re2::StringPiece(data.data() + b, e - b), *line_re)) hits.push_back(b);
    if (e >= data.size()) break;
    pos = e + 1;
  }
}

Result<std::shared_ptr<LineSearcher>> Compile(const GrepOptions& o) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto s = std::make_shared<LineSearcher>();
  const std::string prefix = o.case_sensitive ? "" : "(?i)";
  s->line_re = std::make_unique<RE2>(prefix + o.pattern, opts);
  if (!s->line_re->ok()) return Failf("invalid regex pattern: {}", RegexError(*s->line_re));
  s->case_sensitive = o.case_sensitive;
  s->literal = RequiredLiteral(o.pattern, o.case_sensitive);
  if (s->literal) s->anchor = AnchorOf(*s->literal);
  // \A and \z (and a pattern that turns multi-line mode off) mean something
  // else in a whole buffer than in one line: such patterns test line by line.
  const bool per_line_only = o.pattern.find("\\A") != std::string::npos ||
                             o.pattern.find("\\z") != std::string::npos || o.pattern.find("-m") != std::string::npos;
  if (!s->literal && !per_line_only) {
    auto b = std::make_unique<RE2>("(?m)" + prefix + "(?:" + o.pattern + ")", opts);
    if (b->ok()) s->buffer_re = std::move(b);
  }
  return s;
}

Error AnswerTooLarge() {
  return Errorf("grep answer too large: the matching lines and their context take more than {} MiB; ask for fewer "
                "with line_limit, context_before and context_after",
                kMaxAnswerBytes >> 20);
}

size_t Answer::PrintWindows(std::string& out, const FileHits& h, size_t n, std::vector<size_t>* ends) {
  // A file's windows move forward with its matches (both ends), so a
  // window printed before can only be the one printed last.
  const std::pair<int64_t, int64_t>* printed = nullptr;
  for (size_t j = 0; j < n; ++j) {
    const size_t whole = out.size();
    if (printed == nullptr || *printed != h.windows[j]) {
      printed = &h.windows[j];
      auto it = std::lower_bound(h.lines.begin(), h.lines.end(), h.windows[j].first,
                                 [](const auto& l, int64_t k) { return l.first < k; });
      for (int64_t k = h.windows[j].first; k < h.windows[j].second; ++k) {
        while (it != h.lines.end() && it->first < k) ++it;
        // ">>> %4d: %s" for the match, "    %4d: %s" for its context.
        out += k == h.matches[j] ? ">>> " : "    ";
        const fmt::format_int num(k + 1);
        if (num.size() < 4) out.append(4 - num.size(), ' ');
        out.append(num.data(), num.size());
        out += ": ";
        if (it != h.lines.end() && it->first == k) out += it->second;
        out += '\n';
        if (out.size() > kMaxAnswerBytes) {
          out.resize(whole);
          return j;
        }
      }
    }
    if (ends != nullptr) ends->push_back(out.size());
  }
  return n;
}

void Answer::Header(const std::string& path) {
  if (taken_ > 0) body_ += '\n';
  body_ += "📄 ";
  body_ += names_ ? names_->Shown(path) : path;
  body_ += ":\n";
}

bool Answer::Begin(const std::string& path, size_t kept, size_t over_at, size_t* n) {
  *n = 0;
  if (full()) return true;
  const auto room = static_cast<size_t>(cap_ - taken_);
  if (over_at > 0 && room >= over_at) {
    Over();
    return true;
  }
  // A file cut at `over_at` has that many matches at least.
  const size_t take = over_at > 0 ? room : std::min(kept, room);
  if (take > kept) return false;
  if (take > 0) Header(path);
  *n = take;
  return true;
}

bool Answer::Add(const std::string& path, const FileHits& h) {
  size_t n;
  if (!Begin(path, h.matches.size(), h.over_at, &n)) return false;
  if (n == 0) return true;
  if (PrintWindows(body_, h, n, nullptr) < n) {
    Over();
  } else {
    taken_ += static_cast<int64_t>(n);
  }
  return true;
}

void Answer::Print(const FileHits& h, const GrepOptions& o, PrintedHits& out) {
  out.text.clear();
  out.ends.clear();
  out.over_at = h.over_at;
  const size_t want = std::min(h.matches.size(), static_cast<size_t>(TakeCap(o)));
  if (const size_t whole = PrintWindows(out.text, h, want, &out.ends); whole < want) out.over_at = whole + 1;
}

bool Answer::Add(const std::string& path, const PrintedHits& p) {
  size_t n;
  if (!Begin(path, p.ends.size(), p.over_at, &n)) return false;
  if (n == 0) return true;
  if (body_.size() + p.ends[n - 1] > kMaxAnswerBytes) {
    Over();
  } else {
    body_.append(p.text, 0, p.ends[n - 1]);
    taken_ += static_cast<int64_t>(n);
  }
  return true;
}

std::string Answer::Text(bool rg_available) {
  const std::string tip = rg_available ? "" : kInstallTip;
  if (taken_ == 0) {
    return fmt::format("❌ No matches found for '{}'{} in {} files{}", o_.pattern, CaseLabel(o_.case_sensitive),
                       searched_, tip);
  }
  // Around the body where it lies: a large answer is not copied again.
  std::string out = std::move(body_);
  body_.clear();
  out.insert(0, fmt::format("🔍 Grep results for '{}'{}{} ({} matches in {} files):\n\n", o_.pattern,
                            CaseLabel(o_.case_sensitive), ContextLabel(o_), taken_, searched_));
  if (taken_ >= o_.line_limit) fmt::format_to(std::back_inserter(out), "\n... (showing first {} matches)\n", o_.line_limit);
  out += tip;
  return out;
}

Result<std::string> SearchFeed::Run(const Context& ctx, const GrepOptions& o, bool rg_available,
                                    const fs::View* view_p) {
  auto compiled = Compile(o);
  if (!compiled) return Fail(compiled.error());
  const LineSearcher& searcher = **compiled;
  // Files are read in the mission's view (the overlay's, else the
  // worktree's), as the walk found them there.
  Answer answer(o, view_p != nullptr ? std::optional<fs::View>(*view_p) : std::nullopt);
  {
    TaskGroup workers;
    // Fewer workers search the same list, only slower; none cannot.
    Status started;
    for (int w = 0; w < kSearchWorkers && started; ++w) {
      started = workers.spawn([&] {
        std::vector<char> buf;
        std::vector<const std::string*> claimed;
        std::vector<Slot> results;
        for (;;) {
          // A few files at a time: one lock for all of them.
          size_t first;
          {
            std::unique_lock lk(mu_);
            // While too much waits ahead of the answer, the file it waits
            // for has been taken already (files are taken in order and
            // what is held lies past it), so its worker brings it in.
            more_.wait(lk, [&] {
              return next_ > last_needed_ || (held_ < kMaxHeldBytes && (paths_.size() > next_ || closed_));
            });
            if (next_ >= paths_.size() || next_ > last_needed_) return;
            first = next_;
            const size_t avail = std::min(paths_.size(), last_needed_ == SIZE_MAX ? SIZE_MAX : last_needed_ + 1) - first;
            const size_t n = std::clamp<size_t>(avail / kSearchWorkers, 1, kClaim);
            next_ += n;
            claimed.clear();
            // Elements of a deque stay where they are as it grows.
            for (size_t k = 0; k < n; ++k) claimed.push_back(&paths_[first + k]);
          }
          results.assign(claimed.size(), Slot());
          for (size_t k = 0; k < claimed.size(); ++k) {
            Slot& slot = results[k];
            const std::string& path = *claimed[k];
            if (ctx.done() || stopped_.load(std::memory_order_relaxed)) {
              // Cancelled, or the answer filled before this file: not awaited.
            } else {
              if (before_search_) before_search_(first + k);
              size_t len = 0;
              if (ReadRegular(path, view_p, buf, &len)) {
                slot.searched = true;
                SearchContent(searcher, o, std::string_view(buf.data(), len), slot.hits);
                slot.bytes = HeldBytes(slot.hits);
              }
            }
            slot.ready = true;
          }
          std::lock_guard lk(mu_);
          const size_t end = first + results.size();
          if (slots_.size() < end) slots_.resize(end);
          for (size_t k = 0; k < results.size(); ++k) {
            held_ += results[k].bytes;
            slots_[first + k] = std::move(results[k]);
          }
          peak_held_ = std::max(peak_held_, held_);
          if (awaited_ >= first && awaited_ < end) done_.notify_one();
        }
      });
      if (!started && w == 0) {
        stopped_ = true;
        return Fail(started.error());
      }
    }
    std::vector<std::pair<Slot, const std::string*>> got;
    for (size_t i = 0; !answer.full();) {
      got.clear();
      {
        std::unique_lock lk(mu_);
        awaited_ = i;
        done_.wait(lk, [&] { return (slots_.size() > i && slots_[i].ready) || (closed_ && i >= paths_.size()); });
        awaited_ = SIZE_MAX;
        // Every result that is in, in order.
        const bool held_back = held_ >= kMaxHeldBytes;
        for (; slots_.size() > i && slots_[i].ready; ++i) {
          held_ -= slots_[i].bytes;
          got.emplace_back(std::move(slots_[i]), &paths_[i]);
          slots_[i] = Slot();
        }
        if (held_back && held_ < kMaxHeldBytes) more_.notify_all();
      }
      if (got.empty()) break;
      const size_t base = i - got.size();
      for (size_t k = 0; k < got.size() && !answer.full(); ++k) {
        if (!got[k].first.searched) continue;
        answer.Searched();
        answer.Add(*got[k].second, got[k].first.hits);
        if (answer.full()) {
          std::lock_guard lk(mu_);
          last_needed_ = base + k;
          stopped_ = true;
          more_.notify_all();
        }
      }
    }
  }
  if (answer.over()) return Fail(AnswerTooLarge());
  return answer.Text(rg_available);
}

void SearchFeed::Publish(bool close) {
  std::lock_guard lk(mu_);
  for (auto& p : pending_) paths_.push_back(std::move(p));
  pending_.clear();
  closed_ = closed_ || close;
  more_.notify_all();
  // The answer may wait for a file that will never come: the close ends it.
  if (close) done_.notify_all();
}

}  // namespace grep

Result<std::string> builtinSearch(const Context& ctx, const FileList& files, const GrepOptions& o, bool rg_available,
                                  const fs::View* view) {
  grep::SearchFeed feed;
  for (const auto& p : files.paths) feed.Add(p);
  feed.Close();
  return feed.Run(ctx, o, rg_available, view);
}

}  // namespace ferrow::search
