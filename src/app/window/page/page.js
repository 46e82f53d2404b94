// The page's side of the window: renders every projection the native side hands to window.project and
// posts the user's choices back. Everything shown is set as text, never parsed as markup: projections
// come from another process.
(() => {
  'use strict';

  // The inspection is asked for before anything else, so the window works on it while the page sets
  // itself up. Its answer cannot come before this script has run to its end, when window.project
  // exists: the native side's scripts run as tasks of their own.
  post('inspect');

  const PRODUCT = 'Orvandelle';
  const DASH = '\u2014';
  const MIN_HEIGHT = 308;
  const MAX_HEIGHT = 480;
  const REVEAL_WITHOUT_ANSWER_MS = 300;

  // ---- Texts ----------------------------------------------------------------------------------------

  // One table per language, each in texts/<tag>.js with the members of texts/en.js, put here by the
  // build step that assembles the page, each as a function that makes it: only the language spoken is
  // built.
  const TEXT = /*@TEXTS@*/ {};

  // Every failure code the updater can report, with the message it is shown as.
  const CODES = {
    UPDATE_ALREADY_RUNNING: 'busy',
    UPDATE_LOCK_FAILED: 'busy',
    UPDATE_APPLICATION_RUNNING: 'appRunning',
    UPDATE_PARENT_STILL_RUNNING: 'parentRunning',
    UPDATE_INSTALLATION_NOT_FOUND: 'notFound',
    UPDATE_INSTALLATION_AMBIGUOUS: 'ambiguous',
    UPDATE_SELECTION_CHANGED: 'selectionChanged',
    UPDATE_BASE_UNSUPPORTED: 'unsupported',
    UPDATE_MANIFEST_INVALID: 'packageDamaged',
    UPDATE_IDENTITY_MISMATCH: 'packageDamaged',
    UPDATE_BASE_INVALID: 'packageDamaged',
    UPDATE_ARCHIVE_INVALID: 'packageDamaged',
    UPDATE_ARCHIVE_CONTENTS_INVALID: 'packageDamaged',
    UPDATE_FILES_INVALID: 'packageDamaged',
    UPDATE_BUNDLE_INVALID: 'packageDamaged',
    UPDATE_REMOVALS_INVALID: 'packageDamaged',
    UPDATE_PARENT_INVALID: 'packageDamaged',
    UPDATE_LINK_CYCLE: 'packageDamaged',
    UPDATE_LINK_TARGET_MISSING: 'packageDamaged',
    UPDATE_RELEASE_FILES_MISSING: 'packageDamaged',
    UPDATE_EXECUTABLE_MISSING: 'packageDamaged',
    'signed document too large': 'packageDamaged',
    'invalid envelope': 'packageDamaged',
    'invalid object': 'packageDamaged',
    'unexpected fields': 'packageDamaged',
    'missing text': 'packageDamaged',
    'invalid version': 'packageDamaged',
    'invalid URL': 'packageDamaged',
    'invalid signature': 'notGenuine',
    'invalid key': 'notGenuine',
    'untrusted URL': 'notGenuine',
    UPDATE_HASH_MISMATCH: 'filesMismatch',
    UPDATE_SIZE_MISMATCH: 'filesMismatch',
    UPDATE_SIZE_INVALID: 'filesMismatch',
    UPDATE_PATH_INVALID: 'filesMismatch',
    UPDATE_LINK_INVALID: 'filesMismatch',
    UPDATE_LINK_OUTSIDE_BUNDLE: 'filesMismatch',
    UPDATE_UNEXPECTED_FILE: 'filesMismatch',
    UPDATE_MODE_MISMATCH: 'filesMismatch',
    UPDATE_FILE_TYPE_INVALID: 'filesMismatch',
    UPDATE_DIRECTORY_MISSING: 'filesMismatch',
    UPDATE_PATCH_BASE_MISMATCH: 'filesMismatch',
    UPDATE_RELEASE_UNAVAILABLE: 'installedDamaged',
    UPDATE_RELEASE_TOO_LARGE: 'installedDamaged',
    UPDATE_RELEASE_SIGNATURE_INVALID: 'installedDamaged',
    UPDATE_RELEASE_INVALID: 'installedDamaged',
    UPDATE_RELEASE_IDENTITY_MISMATCH: 'installedDamaged',
    UPDATE_RELEASE_FILE_MISMATCH: 'installedDamaged',
    UPDATE_RELEASE_FILE_MISSING: 'installedDamaged',
    UPDATE_RELEASE_EXECUTABLE_MISMATCH: 'installedDamaged',
    UPDATE_APPLE_IDENTITY_MISSING: 'codeSignature',
    UPDATE_APPLE_VERIFICATION_FAILED: 'codeSignature',
    UPDATE_PLATFORM_UNAVAILABLE: 'codeSignature',
    UPDATE_SPACE_INSUFFICIENT: 'space',
    UPDATE_SPACE_CHECK_FAILED: 'spaceCheck',
    UPDATE_APP_PATH_INVALID: 'folder',
    UPDATE_DIRECTORY_NOT_WRITABLE: 'folder',
    UPDATE_DIRECTORY_UNAVAILABLE: 'folder',
    UPDATE_PATH_LINK: 'folder',
    UPDATE_PATH_UNAVAILABLE: 'folder',
    UPDATE_STAGING_CREATE_FAILED: 'folder',
    UPDATE_STAGING_INSIDE_APP: 'folder',
    UPDATE_STAGING_INVALID: 'folder',
    UPDATE_BASE_UNAVAILABLE: 'folder',
    UPDATE_FILE_UNAVAILABLE: 'folder',
    UPDATE_READ_FAILED: 'disk',
    UPDATE_WRITE_FAILED: 'disk',
    UPDATE_SYNC_FAILED: 'disk',
    UPDATE_JOURNAL_FAILED: 'disk',
    UPDATE_REPLACE_FAILED: 'replaceFailed',
    UPDATE_CLEANUP_FAILED: 'cleanupFailed',
    UPDATE_CONFIRMATION_FAILED: 'confirmation',
    UPDATE_CONFIRMATION_INVALID: 'confirmation',
    UPDATE_RECOVERY_REQUIRED: 'recoveryRequired',
    UPDATE_RECOVERY_FAILED: 'recoveryFailed',
    UPDATE_RECOVERY_INVALID: 'recoveryFailed',
    UPDATE_RECOVERY_NOT_FOUND: 'recoveryFailed',
    UPDATE_RECOVERY_AMBIGUOUS: 'recoveryFailed',
    UPDATE_RESTART_FAILED: 'restartFailed',
    UPDATE_RESTART_NOT_CONFIRMED: 'notConfirmed',
    UPDATE_CANDIDATE_INVALID: 'candidate',
    UPDATE_HELPER_START_FAILED: 'helperStart',
    UPDATE_HELPER_IDENTITY_INVALID: 'identity',
    UPDATE_REQUEST_INVALID: 'request',
    UPDATE_CANCELLED: 'cancelled',
  };

  // The primary button's action after each state; null keeps it disabled while work goes on.
  const ACTIONS = {
    starting: null, detecting: null, verifying: null, preparing: null, installing: null,
    ready: 'install', recovery: 'recover',
    // After a recovery the update the window carries can be offered again: the next look finds the
    // restored version.
    complete: 'close', cleaned: 'close', recovered: 'inspect',
    failed: 'inspect', unknown: 'inspect',
  };

  // The user's languages, best first: the whole list the window put on the root element, or else what
  // the engine tells (which is only the first of them).
  function preferredLanguages() {
    const listed = document.documentElement.dataset.languages;
    const tags = typeof listed === 'string' ? listed.split(' ').filter((tag) => tag.length > 0) : [];
    if (tags.length > 0) return tags;
    return (navigator.languages && navigator.languages.length) ? navigator.languages : [navigator.language];
  }

  // Spanish of these regions reads Latin American Spanish (the region 419 is Latin America itself);
  // elsewhere, Spanish of Spain.
  const AMERICAS = new Set(['419', 'ar', 'bo', 'bz', 'cl', 'co', 'cr', 'cu', 'do', 'ec', 'gt', 'hn', 'mx', 'ni',
                            'pa', 'pe', 'pr', 'py', 'sv', 'us', 'uy', 've']);
  // Languages read in the table of a close one: Norwegian and Nynorsk in Bokmål, and the codes Hebrew and
  // Indonesian had before they were renamed.
  const KIN = { no: 'nb', nn: 'nb', iw: 'he', in: 'id' };

  // The table for one language tag, or null. The tag's subtags after the language are a script (four
  // letters), a region (two letters or three digits) or variants, which pass unread.
  function tableFor(raw) {
    const [language, ...rest] = String(raw || '').toLowerCase().split(/[-_]/);
    const script = rest.find((part) => /^[a-z]{4}$/.test(part)) || '';
    const region = rest.find((part) => /^([a-z]{2}|[0-9]{3})$/.test(part)) || '';
    let tag = own(KIN, language) ? KIN[language] : language;
    if (language === 'zh') {
      // Traditional where the script says so, or where no script is named and the region writes it.
      const traditional = script === 'hant' || (script === '' && ['tw', 'hk', 'mo'].includes(region));
      tag = traditional ? 'zh-Hant' : 'zh-Hans';
    } else if (language === 'es') {
      tag = AMERICAS.has(region) ? 'es-419' : 'es';
    } else if (language === 'pt') {
      // Portuguese without a region is Brazil's, as most of its readers write it; every other region
      // writes Portugal's.
      tag = region === '' || region === 'br' ? 'pt-BR' : 'pt-PT';
    } else if (language === 'fr') {
      tag = region === 'ca' ? 'fr-CA' : 'fr';
    }
    return own(TEXT, tag) ? TEXT[tag]() : null;
  }

  // The first of the user's languages this page has texts for; others are passed over, and with none
  // left, English.
  function chooseLanguage() {
    for (const raw of preferredLanguages()) {
      const table = tableFor(raw);
      if (table !== null) return table;
    }
    return TEXT.en();
  }

  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const text = chooseLanguage();
  // In a right-to-left text, a version or a size stands isolated as the left-to-right run it is: left to
  // the surrounding text's direction, "1.0.0-beta.2" would read "beta.2-1.0.0" and "1.5 MB" "MB 1.5".
  const isolate = text.dir === 'rtl' ? (value) => '\u2066' + value + '\u2069' : (value) => value;
  const fill = (template, values) =>
    template.replace(/\{(\w+)\}/g, (_, name) => (own(values, name) ? isolate(values[name]) : ''));

  const $ = (id) => document.getElementById(id);
  const ui = {
    title: $('title'), current: $('current'), target: $('target'),
    message: $('message'), progress: $('progress'), percentage: $('percentage'), primary: $('primary'),
  };

  // ---- Messages to the native side -----------------------------------------------------------------

  function post(message) {
    const webkit = window.webkit;
    const handler = webkit && webkit.messageHandlers && webkit.messageHandlers.updater;
    if (handler) handler.postMessage(message);
  }

  // ---- Rendering ------------------------------------------------------------------------------------

  const shown = { current: null, target: null };
  // The version an interrupted update returns to, as the last "recovery" projection named it: what is
  // installed once "recovered" arrives without a version of its own.
  let restorable = null;
  let action = null;
  // The action the user last chose: a recovery checks the installed files as an update does, but what
  // the user waits for is the old version coming back.
  let chosenAction = null;
  let requestedHeight = 0;

  function formatBytes(n) {
    // Units of 1000, written as SI writes them: a lower-case k, upper-case M, G and T.
    const units = ['B', 'kB', 'MB', 'GB', 'TB'];
    let value = n;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    return (unit === 0 ? String(value) : value.toFixed(1)) + '\u00a0' + units[unit];
  }

  function setVersions() {
    for (const [element, version] of [[ui.current, shown.current], [ui.target, shown.target]]) {
      const textShown = version === null ? DASH : version;
      if (element.textContent === textShown) continue;
      element.textContent = textShown;
      element.title = textShown;
      versionsFitted = false;
    }
  }

  // Every version must be readable whole: one that does not fit its column at the usual size is set
  // smaller, and one that fits at none of the sizes wraps at the smallest. Runs before a frame is
  // painted, where the page's layout is up to date anyway; versions that fit cost that one look.
  const VERSION_SIZES = ['22px', '19px', '16px'];
  let versionsFitted = true;
  function fitVersions() {
    if (versionsFitted) return;
    versionsFitted = true;
    for (const element of [ui.current, ui.target]) {
      element.style.fontSize = '';
      element.classList.remove('wraps');
      const fits = () => element.scrollWidth <= element.clientWidth;
      if (fits()) continue;
      let size = 0;
      do {
        element.style.fontSize = VERSION_SIZES[size];
        size += 1;
      } while (!fits() && size < VERSION_SIZES.length);
      if (!fits()) element.classList.add('wraps');
    }
  }

  // The message, with the failure code in an element of its own that the user can select and copy. A
  // new state's message arrives in a new element: this engine tells assistive technology about an
  // element added to the live region, but not about text changed in place. Progress within one state
  // changes the text in place, so a screen reader is not read every byte count.
  let announced = null;
  function setMessage(view) {
    const key = view.state + '\n' + view.title;
    let holder = ui.message.firstElementChild;
    if (holder === null || key !== announced) {
      holder = document.createElement('div');
      announced = key;
      fillMessage(holder, view);
      ui.message.replaceChildren(holder);
      return;
    }
    fillMessage(holder, view);
  }

  function fillMessage(holder, view) {
    if (view.code === undefined) {
      if (holder.textContent !== view.message || holder.childElementCount > 0) holder.textContent = view.message;
      return;
    }
    // The label's words stay around the code wherever the language puts it.
    const [before, after] = text.code.split('{code}');
    const code = document.createElement('span');
    code.className = 'code';
    code.tabIndex = 0;
    code.textContent = view.code;
    // Whole, however it is reached. The engine ends a click by collapsing what the press selected, after
    // the click's own listeners have run: selected again once it is done.
    const select = () => window.getSelection().selectAllChildren(code);
    code.addEventListener('focus', select);
    code.addEventListener('click', () => setTimeout(select, 0));
    holder.replaceChildren(view.message + '\n' + (before || ''), code, after || '');
  }

  // mode: 'hidden', 'indeterminate' or a percentage 0..100.
  function setProgress(mode) {
    if (mode === 'hidden') {
      ui.progress.hidden = true;
      ui.percentage.hidden = true;
      ui.progress.removeAttribute('value');
      return;
    }
    ui.progress.hidden = false;
    if (mode === 'indeterminate') {
      ui.progress.removeAttribute('value');
      ui.percentage.hidden = true;
      ui.percentage.textContent = '';
    } else {
      ui.progress.value = mode;
      ui.percentage.hidden = false;
      ui.percentage.textContent = mode + '%';
    }
  }

  function show(view) {
    // Unchanged text is left as it is, and so is anything selected or announced in it.
    if (ui.title.textContent !== view.title) ui.title.textContent = view.title;
    setMessage(view);
    setVersions();
    setProgress(view.progress);
    action = view.action;
    if (ui.primary.textContent !== view.button) ui.primary.textContent = view.button;
    ui.primary.disabled = action === null;
    const changed = document.body.dataset.state !== view.state;
    document.body.dataset.state = view.state;
    if (action !== null) {
      // A screen reader hears the new state from the button's focus with its description (the title and
      // the message): focus that never left the button is given again.
      if (changed && document.activeElement === ui.primary) ui.primary.blur();
      ui.primary.focus({ preventScroll: true });
    }
    requestAnimationFrame(fitPage);
  }

  function fitPage() {
    fitVersions();
    fitHeight();
  }

  function view(state, message, progress, overrides) {
    const { title, message: defaultMessage, button } = text[state];
    return Object.assign({
      state, title, message: message === null ? defaultMessage : message, button,
      action: ACTIONS[state], progress,
    }, overrides || {});
  }

  const isVersion = (v) => typeof v === 'string' && v.length > 0;
  const isCount = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

  // A version member: absent keeps what is shown, null clears it, a string shows it; anything else
  // makes the projection unreadable.
  function takeVersion(p, member, key) {
    if (!own(p, member)) return true;
    const v = p[member];
    if (v === null) { shown[key] = null; return true; }
    if (!isVersion(v)) return false;
    shown[key] = v;
    return true;
  }

  // The view for one projection, or null when the page cannot read it.
  function render(p) {
    if (p === null || typeof p !== 'object' || Array.isArray(p) || typeof p.state !== 'string') return null;
    const state = p.state;
    const versioned = own(p, 'currentVersion') || own(p, 'targetVersion');
    switch (state) {
      case 'detecting':
        if (!takeVersion(p, 'currentVersion', 'current') || !takeVersion(p, 'targetVersion', 'target')) return null;
        return view('detecting', null, 'indeterminate');
      case 'ready':
      case 'recovery': {
        if (!isVersion(p.currentVersion) || !isVersion(p.targetVersion)) return null;
        shown.current = p.currentVersion;
        shown.target = p.targetVersion;
        if (state === 'recovery') restorable = p.currentVersion;
        return view(state, fill(text[state].message, { current: shown.current, target: shown.target }), 'hidden');
      }
      case 'verifying':
        if (!takeVersion(p, 'currentVersion', 'current') || !takeVersion(p, 'targetVersion', 'target')) return null;
        if (versioned) {
          // The installation already has the target version: its leftovers are being cleaned.
          return view('verifying', fill(text.cleaning.message, { current: shown.current || '' }), 'indeterminate',
                      { title: text.cleaning.title });
        }
        if (chosenAction === 'recover') {
          const { title, message, button } = text.recovering;
          return view('verifying', message, 'indeterminate', { title, button });
        }
        return view('verifying', null, 'indeterminate');
      case 'preparing': {
        const hasBytes = own(p, 'bytes');
        const hasTotal = own(p, 'totalBytes');
        if ((hasBytes && !isCount(p.bytes)) || (hasTotal && !isCount(p.totalBytes))) return null;
        if (!hasTotal || p.totalBytes === 0) return view('preparing', null, 'indeterminate');
        const done = hasBytes ? Math.min(p.bytes, p.totalBytes) : 0;
        const percent = Math.min(100, Math.floor((done * 100) / p.totalBytes));
        const message = fill(text.preparingBytes, { done: formatBytes(done), total: formatBytes(p.totalBytes) });
        return view('preparing', message, percent);
      }
      case 'installing':
        return view('installing', null, 'indeterminate');
      // Once a run has settled, the installed version shown is the one now on disk: the target after an
      // update or a cleanup (the installation already had it), and after a recovery the version it put
      // back.
      case 'complete':
        shown.current = shown.target;
        return view('complete', shown.target === null ? text.completeUnknown
                                                      : fill(text.complete.message, { target: shown.target }), 'hidden');
      case 'cleaned':
        shown.current = shown.target;
        return view(state, null, 'hidden');
      case 'recovered':
        if (own(p, 'currentVersion')) {
          if (!takeVersion(p, 'currentVersion', 'current')) return null;
        } else {
          shown.current = restorable;
        }
        return view(state, shown.current === null ? text.recoveredUnknown
                                                  : fill(text.recovered.message, { current: shown.current }), 'hidden');
      case 'failed': {
        if (typeof p.code !== 'string' || p.code.length === 0) return null;
        // A code this page has no text for is still shown: it is what the user can pass on.
        const reason = own(CODES, p.code) ? text.codes[CODES[p.code]] : text.unknown.message;
        return view('failed', reason, 'hidden', { code: p.code });
      }
      default:
        return null;
    }
  }

  function project(p) {
    let next = null;
    try {
      next = render(p);
    } catch (error) {
      next = null;
    }
    // The inspection's own placeholder is not an answer: a window whose answer comes at once shows that
    // answer as its first content, without "Looking for Orvandelle" flickering past first.
    // Shown first: the engine does not focus a hidden button.
    if (next === null || next.state !== 'detecting') reveal();
    show(next || view('unknown', null, 'hidden'));
  }

  // Shows the page's content, left out until the first answer (see the style sheet). Its height was
  // never measured while it was left out.
  function reveal() {
    if (!document.documentElement.hasAttribute('data-waiting')) return;
    document.documentElement.removeAttribute('data-waiting');
    requestAnimationFrame(fitPage);
  }

  // Asks the native side for a taller window when the content does not fit, and back down when it
  // fits again; the native side accepts 280 to 480.
  function fitHeight() {
    const body = document.body;
    body.style.height = 'auto';
    const needed = Math.ceil(body.getBoundingClientRect().height);
    body.style.height = '';
    const wanted = Math.max(MIN_HEIGHT, Math.min(MAX_HEIGHT, needed));
    if (wanted !== requestedHeight && wanted !== window.innerHeight) {
      requestedHeight = wanted;
      post('resize:' + wanted);
    }
  }

  // ---- Start ----------------------------------------------------------------------------------------

  document.documentElement.lang = text.lang;
  document.documentElement.dir = text.dir;
  // The arrow points the way the versions read, from the installed one to the new one.
  document.querySelector('.arrow').textContent = text.dir === 'rtl' ? '\u2190' : '\u2192';
  document.title = text.windowTitle;
  document.querySelector('.versions').setAttribute('aria-label', text.versions);
  ui.progress.setAttribute('aria-label', text.progress);
  $('current-label').textContent = text.current;
  $('target-label').textContent = text.target;
  // Each version is read with its label; the button, which has the focus whenever the user can act, is
  // described by what the page says.
  ui.current.setAttribute('aria-labelledby', 'current-label current');
  ui.target.setAttribute('aria-labelledby', 'target-label target');
  ui.primary.setAttribute('aria-describedby', 'title message');

  ui.primary.addEventListener('click', () => {
    if (action === null) return;
    const chosen = action;
    // Until the native side answers, a second click must not send the choice again.
    action = null;
    ui.primary.disabled = true;
    chosenAction = chosen;
    post(chosen);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') post('close');
    // The page's only stops are the button and, while one is shown, the failure code. Left to the
    // engine, Tab would move the focus out of the page into the window's own focus chain, and the button
    // would lose its focus, its ring and Enter until a second Tab brought it back. Shift+Tab arrives as
    // the key "Unidentified" (the toolkit's ISO_Left_Tab) with the Tab key's code.
    if (event.key === 'Tab' || event.keyCode === 9) {
      event.preventDefault();
      const stops = [ui.message.querySelector('.code'), ui.primary.disabled ? null : ui.primary]
        .filter((element) => element !== null);
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement);
      const step = event.shiftKey ? stops.length - 1 : 1;
      const next = at < 0 ? stops[event.shiftKey ? stops.length - 1 : 0] : stops[(at + step) % stops.length];
      next.focus({ preventScroll: true });
    }
  });
  // Links, drops and context menus have no place in this page, but for the failure code's menu, which
  // offers to copy it.
  document.addEventListener('contextmenu', (event) => {
    if (!(event.target instanceof Element && event.target.closest('.code'))) event.preventDefault();
  });
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());

  Object.defineProperty(window, 'project', { value: project, writable: false, configurable: false });

  requestedHeight = window.innerHeight;
  show(view('starting', null, 'hidden'));
  // A slow first answer (a busy disk, a slow search for the application) must not leave an empty
  // window: "Starting…" then shows until it comes.
  setTimeout(reveal, REVEAL_WITHOUT_ANSWER_MS);
})();
