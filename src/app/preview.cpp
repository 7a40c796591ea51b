/*
 * Fills a state view with invented server status, news, patches and an account, so that the window
 * has something to show without a patch server. Dates are worked out from the current day, so the
 * samples keep the same age whenever the preview is opened. The preview name already in the view
 * decides whether the server appears online; fields not assigned here pass through unchanged.
 */
#include "app/preview.h"

#include <ctime>

#include "app/buildinfo.h"
#include "platform/platform.h"

namespace app {

// Works on calendar fields instead of adding multiples of 86400 seconds, so a day of 23 or 25
// hours does not shift the clock time.
base::Time shiftDays(int days) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The day may leave the month's range; mktime normalises it. Five days back from 3 March gives
  // day -2, which becomes 26 February in a common year.
  local.tm_mday += days;
  local.tm_isdst = -1;  // the other side of a daylight-saving change keeps the wall-clock time
  std::time_t moved = std::mktime(&local);
  base::Time t;
  t.sec = static_cast<int64_t>(moved);
  // The offset is asked for the moved moment, not for now, because the two can lie on different
  // sides of a clock change.
  t.offset_min = platform::LocalOffsetMinutes(t.sec);
  t.valid = true;
  return t;
}

namespace {

// One news item in both languages. A null title asks for the welcome title, and empty Arabic texts
// mark an item without a translation.
struct SampleNews {
  int id;
  const char* title;
  const char* body;
  const char* titleAr;
  const char* bodyAr;
  // Whole days before today; 0 is today.
  int daysBack;
};

// Newest first, and sampleState keeps this order. Some items lack Arabic on purpose of the data
// itself: a theme can be seen with mixed translated and untranslated news.
const SampleNews kNews[] = {
    {8, "Weekend double drops",
     "Item and card drop rates are doubled from Friday 18:00 until Monday 06:00 server time.",
     "مضاعفة الغنائم في عطلة نهاية الأسبوع",
     "تتضاعف نسب سقوط العناصر والبطاقات من الجمعة الساعة 18:00 حتى الاثنين الساعة 06:00 بتوقيت "
     "الخادم.",
     0},
    {7, "War of Emperium schedule",
     "War of Emperium now runs on Wednesday and Saturday evenings from 20:00 to 21:00 server time.",
     "مواعيد حرب الإمبراطورية",
     "تقام حرب الإمبراطورية الآن مساء الأربعاء والسبت من الساعة 20:00 حتى 21:00 بتوقيت الخادم.", 1},
    {6, "Font size tuned",
     "Chat and menu text is a little larger and easier to read, in Arabic as well as in English.",
     "ضبط حجم الخط", "أصبح نص الدردشة والقوائم أكبر قليلاً وأسهل في القراءة، بالعربية والإنجليزية.",
     3},
    {5, "New headgear quests",
     "Five new headgear quests are waiting in Prontera; talk to the hat maker near the fountain.",
     "مهام أغطية رأس جديدة",
     "خمس مهام جديدة لأغطية الرأس بانتظاركم في برونتيرا؛ تحدثوا إلى صانع القبعات قرب النافورة.", 5},
    {4, "Maintenance done",
     "The scheduled maintenance is over and every map server is back online.", "", "", 8},
    {3, "Arabic chat is live", "You can now type and read Arabic in every chat window of the game.",
     "", "", 12},
    {2, "Discord opened", "Our community server is open: find the invitation link on the web site.",
     "", "", 15},
    {1, nullptr,
     "Create your account on the web site, download the launcher and see you in Midgard.", "", "",
     20},
};

// Paired by position with the Arabic names below; both arrays need an entry for each of the 12
// patches built in sampleState.
const char* const kPatchNames[] = {"Skin cleanup", "Translation pack", "Arabic fonts",
                                   "Login screen", "Custom NPCs",      "Map fixes",
                                   "Item icons",   "Balance pass",     "Cursor set",
                                   "Headgears",    "Music pack",       "Event maps"};
const char* const kPatchNamesAr[] = {"تنظيف الواجهة",   "حزمة الترجمة",  "خطوط عربية",
                                     "شاشة الدخول",     "شخصيات مخصصة",  "إصلاحات الخرائط",
                                     "أيقونات العناصر", "ضبط التوازن",   "مجموعة المؤشرات",
                                     "أغطية الرأس",     "حزمة الموسيقى", "خرائط الفعاليات"};

}  // namespace

StateView sampleState(StateView view) {
  view.Server = "preview (no server)";

  patcher::Status status;
  // Two preview names, "offline" and "warn", show the server as down; with the others it is up.
  status.Online = view.Preview != "offline" && view.Preview != "warn";
  status.Players = 42;
  status.Name = kDisplayName;
  view.Status = status;

  std::vector<patcher::News> news;
  for (const auto& s : kNews) {
    patcher::News n;
    n.ID = s.id;
    // The display name is joined in here, at run time, since the table holds only plain literals.
    // The null check must stay: a std::string cannot be built from a null pointer.
    n.Title = s.title ? s.title : std::string("Welcome to ") + kDisplayName;
    n.Body = s.body;
    n.TitleAr = s.titleAr;
    n.BodyAr = s.bodyAr;
    // daysBack counts backwards, so it is negated for shiftDays.
    n.Date = shiftDays(-s.daysBack);
    news.push_back(std::move(n));
  }
  view.News = std::move(news);

  std::vector<patcher::Patch> patches;
  // IDs start at 1 while the name arrays start at 0, hence the i - 1 below.
  for (int i = 1; i <= 12; i++) {
    patcher::Patch p;
    p.ID = i;
    p.Name = kPatchNames[i - 1];
    p.NameAr = kPatchNamesAr[i - 1];
    p.Notes = "Patch notes for release " + std::to_string(i) +
              ". Files under data are packed into the patch archive.";
    p.NotesAr = "ملاحظات الإصدار " + std::to_string(i) +
                ". تُحزم الملفات الموجودة تحت data داخل أرشيف التحديثات.";
    p.Files = 7 * i;
    // Oldest first, three days apart and all in the past: patch 1 is dated 37 days back (3 - 40)
    // and patch 12 four days back (36 - 40).
    p.Created = shiftDays(3 * i - 40);
    patches.push_back(std::move(p));
  }
  view.Patches = std::move(patches);

  // Equals the last patch ID above; change it together with the loop's limit.
  view.Applied = 12;
  view.Account = "Sand Walker";
  return view;
}

}  // namespace app
