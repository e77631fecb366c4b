/*
 * Turns schedule specs into Schedule objects that compute the next run time, and runs jobs by
 * them. parseSchedule accepts "@every <duration>", a named descriptor, or five cron fields parsed
 * into bitsets. Cron keeps its items in a map keyed by id under one mutex. A single timer thread,
 * created by the first Start, sleeps on the condition variable until the soonest next time, starts
 * each due job on a detached thread and moves that item's next time forward from now; every change
 * notifies the thread so it recomputes its wait.
 */
#include "scheduler/cron.h"

#include <bitset>
#include <cmath>

namespace zs::scheduler {

using namespace std::chrono;

// Reads an optional sign, then one or more number-unit pairs summed in nanoseconds: "1h30m" is
// 3600e9 + 30*60e9 = 5.4e12, and "1.5s" is 1.5e9. A bare "0" is the only form accepted without a
// unit.
Result<Nanos> parseDuration(std::string_view s) {
  std::string orig(s);
  if (s.empty()) return Error("time: invalid duration " + goQuote(orig));
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return Error("time: invalid duration " + goQuote(orig));
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0, scale = 1;
    bool digits = false, dot = false;
    // Only one dot is taken per number; a second dot ends it and is not a unit character either,
    // so "1.2.3s" fails with a missing unit.
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !dot))) {
      if (s[i] == '.') dot = true;
      else {
        digits = true;
        if (dot) { scale /= 10; v += (s[i] - '0') * scale; }
        else v = v * 10 + (s[i] - '0');
      }
      i++;
    }
    if (!digits) return Error("time: invalid duration " + goQuote(orig));
    size_t j = i;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return Error("time: missing unit in duration " + goQuote(orig));
    else return Error("time: unknown unit " + goQuote(unit) + " in duration " + goQuote(orig));
    total += v * mult;
    if (total > 9.2e18L) return Error("time: invalid duration " + goQuote(orig));
    s.remove_prefix(j);
  }
  auto n = static_cast<int64_t>(total);
  return Nanos(neg ? -n : n);
}

namespace {

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(Nanos d) : d_(d) {}
  SysTime next(SysTime after) const override { return after + duration_cast<SysTime::duration>(d_); }

 private:
  Nanos d_;
};

class FieldSchedule : public Schedule {
 public:
  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> dom;
  std::bitset<13> month;
  std::bitset<7> dow;
  bool domStar = false, dowStar = false;

  // A star field has every bit set, so when either day field is a star the other alone decides;
  // with both restricted, "0 0 13 * 5" runs on every 13th and on every day with weekday index 5
  // (kDays "fri").
  bool dayMatches(const LocalParts& p) const {
    bool d = dom[static_cast<size_t>(p.day)], w = dow[static_cast<size_t>(p.weekday)];
    if (domStar || dowStar) return d && w;
    return d || w;  // both restricted: either one matches
  }

  SysTime next(SysTime after) const override {
    auto t = time_point_cast<seconds>(after);
    // Drops the seconds and adds one minute, so the result is a whole minute strictly after
    // `after`: 10:15:42.3 starts the search at 10:16:00.
    t = t - seconds(localParts(t).second) + minutes(1);
    // A spec that never matches, such as day 30 of February, ends the search after about five
    // years with SysTime::max().
    auto limit = after + hours(24 * 366 * 5);
    while (t < limit) {
      auto p = localParts(t);
      SysTime n;
      if (!month[static_cast<size_t>(p.month)]) n = makeLocal(p.year, p.month + 1, 1, 0, 0, 0);
      else if (!dayMatches(p)) n = makeLocal(p.year, p.month, p.day + 1, 0, 0, 0);
      else if (!hour[static_cast<size_t>(p.hour)]) n = makeLocal(p.year, p.month, p.day, p.hour + 1, 0, 0);
      else if (!minute[static_cast<size_t>(p.minute)]) n = t + minutes(1);
      else return t;
      // Daylight-saving gaps can map a computed local time back onto the same instant.
      t = n > t ? time_point_cast<seconds>(n) : t + hours(1);
    }
    return SysTime::max();
  }
};

const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Names are compared case-insensitively before digits; numbers take digits only, with no sign. The
// break at 1000 stops the accumulation from growing further, and the range check then rejects the
// value.
Result<int> parseNum(const std::string& s, int lo, int hi, const char** names, int nameBase) {
  std::string l = toLower(s);
  // Names cover the field's range from nameBase up to at most 12 entries (7 for days: "7" has none).
  int count = names == kDays ? 7 : 12;
  if (names)
    for (int i = 0; i < count && i <= hi - nameBase; i++)
      if (l == names[i]) return i + nameBase;
  if (s.empty()) return Error("empty value");
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error("failed to parse int from " + s);
    v = v * 10 + (c - '0');
    if (v > 1000) break;
  }
  if (v < lo || v > hi) return Error(fmt::format("value {} out of range [{}, {}]", v, lo, hi));
  return v;
}

// Fills `bits` from one field ("*", "5", "1-5", "*/10", "1,3,5", "MON-FRI").
template <size_t N>
Status parseField(const std::string& field, int lo, int hi, const char** names, int nameBase, std::bitset<N>& bits,
                  bool& star) {
  star = field == "*" || field == "?";
  for (auto& part : split(field, ',')) {
    int step = 1;
    std::string range = part;
    if (auto slash = part.find('/'); slash != std::string::npos) {
      auto st = parseNum(part.substr(slash + 1), 1, 1000, nullptr, 0);
      if (!st) return st.error();
      step = *st;
      range = part.substr(0, slash);
    }
    int a, b;
    if (range == "*" || range == "?") {
      a = lo;
      b = hi;
    } else if (auto dash = range.find('-'); dash != std::string::npos) {
      auto x = parseNum(range.substr(0, dash), lo, hi, names, nameBase);
      auto y = parseNum(range.substr(dash + 1), lo, hi, names, nameBase);
      if (!x) return x.error();
      if (!y) return y.error();
      a = *x;
      b = *y;
      if (a > b) return Error(fmt::format("beginning of range ({}) beyond end of range ({}): {}", a, b, range));
    } else {
      auto x = parseNum(range, lo, hi, names, nameBase);
      if (!x) return x.error();
      a = *x;
      // A single start with a step runs to the field's end, so minute "5/10" sets 5, 15, 25, 35,
      // 45 and 55; without a step only that value is set.
      b = part.find('/') != std::string::npos ? hi : a;
    }
    for (int v = a; v <= b; v += step) bits.set(static_cast<size_t>(v));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Schedule>> parseSchedule(const std::string& specIn) {
  std::string spec = trimSpace(specIn);
  if (spec.empty()) return Error("empty spec string");
  if (startsWith(spec, "@every ")) {
    auto d = parseDuration(trimSpace(spec.substr(7)));
    if (!d) return Error::wrapText("failed to parse duration " + spec + ": " + d.error().text(), d.error());
    if (d->count() <= 0) return Error("failed to parse duration " + spec + ": must be positive");
    return std::shared_ptr<Schedule>(std::make_shared<EverySchedule>(*d));
  }
  static const std::pair<const char*, const char*> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"}};
  // Descriptors become five-field specs and are then parsed like any other; an unmatched one still
  // starting with @ is rejected.
  for (auto& [d, expansion] : kDescriptors)
    if (spec == d) spec = expansion;
  if (spec[0] == '@') return Error("unrecognized descriptor: " + spec);

  std::vector<std::string> fields;
  for (auto& f : split(spec, ' '))
    if (!f.empty()) fields.push_back(f);
  if (fields.size() != 5) return Error(fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), spec));
  auto s = std::make_shared<FieldSchedule>();
  bool star;
  Status st;
  if (!(st = parseField(fields[0], 0, 59, nullptr, 0, s->minute, star))) return st.error();
  if (!(st = parseField(fields[1], 0, 23, nullptr, 0, s->hour, star))) return st.error();
  if (!(st = parseField(fields[2], 1, 31, nullptr, 0, s->dom, s->domStar))) return st.error();
  if (!(st = parseField(fields[3], 1, 12, kMonths, 1, s->month, star))) return st.error();
  // Day of week is parsed into 8 bits so that 7 is accepted, then folded onto the 7-bit field.
  std::bitset<8> dow;
  if (!(st = parseField(fields[4], 0, 7, kDays, 0, dow, s->dowStar))) return st.error();
  for (size_t i = 0; i < 7; i++) s->dow[i] = dow[i];
  if (dow[7]) s->dow[0] = true;  // 7 is Sunday too
  return std::shared_ptr<Schedule>(s);
}

Cron::Cron() = default;

Cron::~Cron() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    running_ = false;
  }
  cv_.notify_all();
  // Joining waits for the timer thread only; jobs already started on detached threads keep
  // running.
  if (timer_.joinable()) timer_.join();
}

Result<int> Cron::AddFunc(const std::string& spec, std::function<void()> job) {
  auto s = parseSchedule(spec);
  if (!s) return s.error();
  std::lock_guard lk(mu_);
  int id = nextID_++;
  // The first run is computed from the time of adding; the notify lets a waiting timer thread
  // shorten its sleep if this item comes sooner.
  items_[id] = Item{*s, std::move(job), (*s)->next(std::chrono::system_clock::now())};
  cv_.notify_all();
  return id;
}

void Cron::Remove(int id) {
  std::lock_guard lk(mu_);
  items_.erase(id);
  cv_.notify_all();
}

void Cron::Start() {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  // The thread is made once; after Stop it stays in loop waiting, and a later Start wakes it
  // rather than starting another.
  if (!timer_.joinable()) timer_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void Cron::Stop() {
  std::lock_guard lk(mu_);
  running_ = false;
  cv_.notify_all();
}

std::vector<Cron::Entry> Cron::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  for (auto& [id, it] : items_) out.push_back({id, it.next});
  return out;
}

void Cron::loop() {
  std::unique_lock lk(mu_);
  while (!quit_) {
    if (!running_ || items_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto soonest = SysTime::max();
    for (auto& [id, it] : items_) soonest = std::min(soonest, it.next);
    auto now = std::chrono::system_clock::now();
    if (soonest > now) {
      // Wakes at the soonest time or on any notify, then recomputes from the current items, since
      // they may have changed meanwhile.
      cv_.wait_until(lk, soonest);
      continue;
    }
    for (auto& [id, it] : items_) {
      if (it.next > now) continue;
      // Each run on a task of its own: a long job never delays the timer.
      std::thread(it.job).detach();
      // The next time is taken from now, so if the thread wakes several periods late the missed
      // runs collapse into one, and an @every interval counts from the wake-up.
      it.next = it.schedule->next(now);
    }
  }
}

}  // namespace zs::scheduler
