// The page's words in English and Arabic, and the Arabic counting rules. Loaded first: the
// other scripts look words up in these tables.
'use strict';

// ---------------------------------------------------------------- texts

const LRI = '\u2066', PDI = '\u2069';

function pl(n, one, many) { return n === 1 ? one : many; }

const EN = {
  locale: 'en', dir: 'ltr',
  launcher: 'Launcher',
  checking: 'Checking server…',
  previewState: 'Preview state:',
  pvReady: 'Ready', pvPending: 'Pending', pvProgress: 'Downloading', pvInstall: 'Installing',
  pvVerify: 'Verifying', pvWarn: 'Warning', pvError: 'Error', pvOffline: 'Offline',
  pvLang: 'عربي',
  news: 'News', notes: 'Patch notes', loading: 'Loading…',
  connecting: 'Connecting to the patch server…',
  retry: 'Retry', repair: 'Verify & repair', folder: 'Client folder', play: '▶ Play',
  repairTitle: 'Check the client files, then download and reinstall every patch',
  minimize: 'Minimize', close: 'Close',
  pauseMotion: 'Pause animations', dock: 'Updates and Play', progress: 'Progress',
  online: p => 'Online · ' + p + ' playing',
  partial: p => 'Partly online · ' + p + ' playing',
  offline: 'Server offline', statusNA: 'Status unavailable',
  noNews: 'No news yet.', noPatches: 'No patches published yet.',
  upToDate: 'Client is up to date.',
  toInstall: n => n + pl(n, ' patch', ' patches') + ' to install…',
  starting: 'Starting the game…',
  serverDown: ' The game server is offline right now; try again in a bit.',
  clickPlay: ' Click Play to start the game.',
  clickPlayFirst: ' Press Play: the first time, the launcher asks you to sign in on the website.',
  repaired: n => 'Repair finished: reinstalled ' + n + pl(n, ' patch', ' patches') + '.',
  installedN: n => 'Installed ' + n + pl(n, ' patch', ' patches') + '.',
  confirmRepair: 'Check the client files and reinstall every patch?\nThis downloads all patch files again.',
  checkingGrf: 'Checking the patch archive…',
  launcherError: 'Launcher error: ',
  launcherUpdate: 'the launcher update',
  restarting: 'The launcher was updated and is starting again…',
  gameVer: v => 'Game ' + v,
  fullClient: 'the full game',
  phDownload: s => 'Downloading ' + s,
  phVerify: s => 'Verifying ' + s,
  phExtract: s => 'Unpacking ' + s,
  phApply: s => 'Installing ' + s,
  phInstalled: s => 'Installed ' + s,
  allDone: 'Everything is installed.',
  freshInstall: (size, n) => 'No game here yet: downloading the full game (' + size + ')' +
    (n > 0 ? ' and ' + n + pl(n, ' update', ' updates') : '') + '…',
  freshDone: n => 'The game is installed' + (n > 0 ? ' with ' + n + pl(n, ' update', ' updates') : '') + '.',
  signedInAs: 'Playing as', signOut: 'Sign out', signinCancel: 'Cancel', signedOut: 'Signed out.',
  signingIn: 'Finish signing in on the website: your browser has opened.',
  signedIn: name => 'Signed in as ' + name + '.',
  signinDenied: 'Sign-in was cancelled.',
  signinTimeout: 'Sign-in took too long. Press Play to try again.',
  signinFailed: 'Sign-in did not work: ',
  blocked: 'This account may not play right now. Please contact the staff.',
  smPending: '3 patches to install…',
  smProgress: '[3/12] Downloading Item icons (2.1 MB / 4.8 MB)',
  smInstall: '[3/12] Installing Item icons',
  smVerify: 'Checking the patch archive (1240 / 2066 files)',
  smError: 'Item icons is corrupt (checksum mismatch); try again',
  smOffline: 'Cannot reach the patch server: connection refused (127.0.0.1:3100)',
  tipLabel: 'Tip',
  tips: [
    name => 'Welcome to ' + name + '! Type @commands in the game chat to see every command you can use.',
    () => 'A party shares experience and keeps healers busy: leveling together is faster than alone.',
    () => 'Every monster has an element. A weapon or spell of the opposing element hits much harder.',
    () => 'Merchants can open a shop on the street: compare prices before you buy.',
    () => 'Guilds fight for castles in the weekly wars; join one to take part.',
    () => 'Dungeons hide strong monsters in their depths: bring friends and potions before going in.',
    () => 'Staff never ask for your password. Keep it to yourself and change it if in doubt.',
  ],
};

// Arabic counted nouns follow the six CLDR plural categories.
const AR_FORMS = {
  updates: { zero: 'لا توجد تحديثات', one: 'تحديث واحد', two: 'تحديثان', few: '{n} تحديثات', many: '{n} تحديثاً', other: '{n} تحديث' },
  updatesOf: { zero: 'أي تحديث', one: 'تحديث واحد', two: 'تحديثين', few: '{n} تحديثات', many: '{n} تحديثاً', other: '{n} تحديث' },
  players: { zero: 'لا يوجد لاعبون الآن', one: 'لاعب واحد الآن', two: 'لاعبان الآن', few: '{n} لاعبين الآن', many: '{n} لاعباً الآن', other: '{n} لاعب الآن' },
};

function arCategory(n) {
  if (n === 0) return 'zero';
  if (n === 1) return 'one';
  if (n === 2) return 'two';
  const r = n % 100;
  if (r >= 3 && r <= 10) return 'few';
  if (r >= 11) return 'many';
  return 'other';
}

function arCount(forms, n) { return forms[arCategory(n)].replace('{n}', String(n)); }

const AR = {
  locale: 'ar', dir: 'rtl',
  launcher: 'المشغّل',
  checking: 'جارٍ فحص الخادم…',
  previewState: 'حالة المعاينة:',
  pvReady: 'جاهز', pvPending: 'بانتظار التثبيت', pvProgress: 'تنزيل', pvInstall: 'تثبيت',
  pvVerify: 'تحقّق', pvWarn: 'تحذير', pvError: 'خطأ', pvOffline: 'غير متصل',
  pvLang: 'English',
  news: 'الأخبار', notes: 'ملاحظات التحديثات', loading: 'جارٍ التحميل…',
  connecting: 'جارٍ الاتصال بخادم التحديثات…',
  retry: 'إعادة المحاولة', repair: 'فحص وإصلاح', folder: 'مجلد اللعبة', play: 'بدء اللعب ▶',
  repairTitle: 'فحص ملفات اللعبة، ثم تنزيل كل التحديثات وإعادة تثبيتها',
  minimize: 'تصغير', close: 'إغلاق',
  pauseMotion: 'إيقاف الحركة مؤقتاً', dock: 'التحديثات وبدء اللعب', progress: 'التقدّم',
  online: p => 'متصل · ' + arCount(AR_FORMS.players, p),
  partial: p => 'متصل جزئياً · ' + arCount(AR_FORMS.players, p),
  offline: 'الخادم غير متصل', statusNA: 'الحالة غير متاحة',
  noNews: 'لا توجد أخبار بعد.', noPatches: 'لم يُنشر أي تحديث بعد.',
  upToDate: 'اللعبة محدّثة.',
  toInstall: n => arCount(AR_FORMS.updates, n) + ' بانتظار التثبيت…',
  starting: 'جارٍ بدء اللعبة…',
  serverDown: ' خادم اللعبة غير متصل حالياً؛ يُرجى المحاولة بعد قليل.',
  clickPlay: ' يمكنك الضغط على «بدء اللعب» لبدء اللعبة.',
  clickPlayFirst: ' عند الضغط على «بدء اللعب» أول مرة، يطلب المشغّل تسجيل الدخول عبر الموقع.',
  repaired: n => n === 0 ? 'اكتمل الإصلاح: لم تتم إعادة تثبيت أي تحديث.'
    : 'اكتمل الإصلاح: تمت إعادة تثبيت ' + arCount(AR_FORMS.updatesOf, n) + '.',
  installedN: n => n === 0 ? 'لم يتم تثبيت أي تحديث.' : 'تم تثبيت ' + arCount(AR_FORMS.updatesOf, n) + '.',
  confirmRepair: 'فحص ملفات اللعبة وإعادة تثبيت كل التحديثات؟\nسيُعاد تنزيل جميع ملفات التحديثات.',
  checkingGrf: 'جارٍ فحص أرشيف التحديثات…',
  launcherError: 'خطأ في المشغّل: ',
  launcherUpdate: 'تحديث المشغّل',
  restarting: 'تم تحديث المشغّل، وتجري إعادة تشغيله…',
  gameVer: v => 'اللعبة ' + iso(v),
  fullClient: 'اللعبة كاملة',
  phDownload: s => 'تنزيل ' + s,
  phVerify: s => 'التحقق من ' + s,
  phExtract: s => 'فك ضغط ' + s,
  phApply: s => 'تثبيت ' + s,
  phInstalled: s => 'تم تثبيت ' + s,
  allDone: 'تم تثبيت كل شيء.',
  freshInstall: (size, n) => 'لا توجد لعبة هنا بعد: جارٍ تنزيل اللعبة كاملة (' + size + ')' +
    (n > 0 ? ' مع ' + arCount(AR_FORMS.updatesOf, n) : '') + '…',
  freshDone: n => 'تم تثبيت اللعبة' + (n > 0 ? ' مع ' + arCount(AR_FORMS.updatesOf, n) : '') + '.',
  signedInAs: 'الحساب:', signOut: 'تسجيل الخروج', signinCancel: 'إلغاء', signedOut: 'تم تسجيل الخروج.',
  signingIn: 'يُرجى إكمال تسجيل الدخول في الموقع: تم فتح المتصفح.',
  signedIn: name => 'تم تسجيل الدخول باسم ' + name + '.',
  signinDenied: 'تم إلغاء تسجيل الدخول.',
  signinTimeout: 'استغرق تسجيل الدخول وقتاً طويلاً. يُرجى الضغط على «بدء اللعب» للمحاولة مجدداً.',
  signinFailed: 'تعذّر تسجيل الدخول: ',
  blocked: 'لا يمكن لهذا الحساب اللعب حالياً. يُرجى التواصل مع فريق الإدارة.',
  smPending: LRI + '3' + PDI + ' تحديثات بانتظار التثبيت…',
  smProgress: LRI + '[3/12]' + PDI + ' تنزيل أيقونات العناصر ' + LRI + '(2.1 MB / 4.8 MB)' + PDI,
  smInstall: LRI + '[3/12]' + PDI + ' تثبيت أيقونات العناصر',
  smVerify: 'جارٍ فحص أرشيف التحديثات (' + LRI + '1240 / 2066' + PDI + ' ملفاً)',
  smError: 'ملف أيقونات العناصر تالف (عدم تطابق المجموع الاختباري)؛ يُرجى المحاولة مجدداً',
  smOffline: 'تعذّر الوصول إلى خادم التحديثات: رُفض الاتصال (' + LRI + '127.0.0.1:3100' + PDI + ')',
  tipLabel: 'نصيحة',
  tips: [
    name => 'أهلاً بك في ' + iso(name) + '! يمكنك كتابة @commands في دردشة اللعبة لعرض قائمة الأوامر.',
    () => 'اللعب ضمن فريق يوزّع الخبرة على الجميع، والتقدّم الجماعي أسرع من التقدّم الفردي.',
    () => 'لكل وحش عنصر، والهجوم بالعنصر المضاد أشد تأثيراً بكثير.',
    () => 'يمكن للتجار فتح متاجر في الشوارع؛ يُنصح بمقارنة الأسعار قبل الشراء.',
    () => 'تتنافس النقابات على القلاع في حروب أسبوعية، والانضمام إلى نقابة يتيح المشاركة فيها.',
    () => 'تخفي الزنزانات وحوشاً قوية في أعماقها؛ يُنصح بدخولها مع الأصدقاء ومع ما يكفي من الجرعات.',
    () => 'لن يطلب فريق الإدارة كلمة المرور أبداً؛ يُرجى الحفاظ على سريتها وتغييرها عند الشك.',
  ],
};

const LANGS = { en: EN, ar: AR };
