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

  const TEXT = {
    en: {
      lang: 'en',
      windowTitle: 'Orvandelle Update',
      versions: 'Versions',
      progress: 'Progress',
      current: 'Installed',
      target: 'New version',
      starting: ['Orvandelle Update', 'Starting\u2026', 'Please wait\u2026'],
      detecting: ['Looking for Orvandelle', 'Checking the installed application and the update\u2026', 'Checking\u2026'],
      ready: ['Update available', 'Orvandelle {current} can be updated to {target}. Quit Orvandelle before you install.', 'Install update'],
      recovery: ['Interrupted update found', 'An earlier update of Orvandelle did not finish. Recover the previous version before you update.', 'Recover'],
      verifying: ['Checking', 'Checking the files of Orvandelle\u2026', 'Please wait\u2026'],
      cleaning: ['Already up to date', 'Orvandelle {current} is the newest version. Checking for files an earlier update left behind\u2026', 'Please wait\u2026'],
      preparing: ['Preparing the update', 'Building the new version\u2026', 'Please wait\u2026'],
      preparingBytes: 'Building the new version ({done} of {total})\u2026',
      installing: ['Installing', 'Replacing Orvandelle and starting the new version. This can take a minute\u2026', 'Please wait\u2026'],
      complete: ['Update complete', 'Orvandelle {target} is installed and running.', 'Close'],
      completeUnknown: 'The new version of Orvandelle is installed and running.',
      cleaned: ['Up to date', 'Orvandelle is up to date. There is nothing to install.', 'Close'],
      recovering: ['Restoring the previous version', 'Restoring the previous version of Orvandelle\u2026', 'Restoring\u2026'],
      recovered: ['Previous version restored', 'The interrupted update was undone. Orvandelle {current} is installed again.', 'Check again'],
      recoveredUnknown: 'The interrupted update was undone. Orvandelle is back at the version it had before.',
      failed: ['Update failed', '', 'Try again'],
      unknown: ['Something went wrong', 'The updater reported something this window does not understand. Try again.', 'Try again'],
      code: 'Error code: {code}',
      codes: {
        busy: 'Another update of Orvandelle is already running. Wait until it has finished, then try again.',
        appRunning: 'Orvandelle is still open. Quit Orvandelle, then try again.',
        parentRunning: 'Orvandelle did not quit in time, so the update was not installed. Quit it, then try again.',
        notFound: 'Orvandelle was not found. Install it in the Applications folder, then try again.',
        ambiguous: 'More than one copy of Orvandelle was found. Keep only one, then try again.',
        selectionChanged: 'The installed Orvandelle changed after it was checked. Check again before you install.',
        unsupported: 'This update cannot be installed over the version of Orvandelle you have.',
        packageDamaged: 'The update inside this updater is damaged. Download the updater again.',
        notGenuine: 'The update could not be verified as genuine, so it was not used. Download the updater again from the official website.',
        filesMismatch: 'Some files did not match what the update expects, so it stopped. The installed copy of Orvandelle may have been changed.',
        installedDamaged: 'The installed copy of Orvandelle could not be proven intact. Reinstall Orvandelle, then try again.',
        codeSignature: 'macOS did not confirm the signature of Orvandelle. Reinstall Orvandelle, then try again.',
        space: 'There is not enough free disk space for the update. Free some space, then try again.',
        spaceCheck: 'The free disk space could not be checked. Try again.',
        folder: 'The updater cannot work in the folder that holds Orvandelle. Make sure your account may change it, then try again.',
        disk: 'Reading or writing the disk failed. Check the disk, then try again.',
        replaceFailed: 'The new version could not be put in place. Orvandelle was left at its previous version.',
        cleanupFailed: 'Files left over from an update could not be removed. Try again.',
        confirmation: 'The update could not record that the new version started. Check again to finish it.',
        recoveryRequired: 'An earlier update was interrupted and must be recovered first. Check again to recover it.',
        recoveryFailed: 'The interrupted update could not be recovered. Reinstall Orvandelle if it does not start.',
        restartFailed: 'The new version could not be started, so the previous version was restored.',
        notConfirmed: 'The new version did not confirm that it started. Check again: the updater will offer to restore the previous version.',
        candidate: 'The prepared update was not where it had to be, so it was not installed.',
        helperStart: 'The updater stopped unexpectedly before it finished. Try again.',
        identity: 'This updater is not set up for this copy of Orvandelle. Download the updater again.',
        request: 'The updater received a request it could not read. Try again.',
        cancelled: 'The update was cancelled.',
      },
    },
    'zh-Hans': {
      lang: 'zh-Hans',
      windowTitle: 'Orvandelle 更新',
      versions: '版本',
      progress: '进度',
      current: '当前版本',
      target: '新版本',
      starting: ['Orvandelle 更新', '正在启动…', '请稍候…'],
      detecting: ['正在查找 Orvandelle', '正在检查已安装的应用程序和更新…', '正在检查…'],
      ready: ['有可用更新', 'Orvandelle {current} 可以更新到 {target}。安装前请先退出 Orvandelle。', '安装更新'],
      recovery: ['发现未完成的更新', 'Orvandelle 之前的一次更新没有完成。请先恢复到原来的版本，然后再更新。', '恢复'],
      verifying: ['正在检查', '正在检查 Orvandelle 的文件…', '请稍候…'],
      cleaning: ['已是最新版本', 'Orvandelle {current} 已是最新版本。正在检查之前的更新是否留下了文件…', '请稍候…'],
      preparing: ['正在准备更新', '正在生成新版本…', '请稍候…'],
      preparingBytes: '正在生成新版本（{done} / {total}）…',
      installing: ['正在安装', '正在替换 Orvandelle 并启动新版本，这可能需要一点时间…', '请稍候…'],
      complete: ['更新完成', 'Orvandelle {target} 已安装并正在运行。', '关闭'],
      completeUnknown: 'Orvandelle 新版本已安装并正在运行。',
      cleaned: ['已是最新版本', 'Orvandelle 已是最新版本，无需安装任何内容。', '关闭'],
      recovering: ['正在恢复原来的版本', '正在恢复 Orvandelle 原来的版本…', '正在恢复…'],
      recovered: ['已恢复原来的版本', '未完成的更新已撤销，Orvandelle 已恢复到 {current}。', '重新检查'],
      recoveredUnknown: '未完成的更新已撤销，Orvandelle 已恢复到之前的版本。',
      failed: ['更新失败', '', '重试'],
      unknown: ['出现问题', '更新程序报告了此窗口无法识别的信息。请重试。', '重试'],
      code: '错误代码：{code}',
      codes: {
        busy: '另一个 Orvandelle 更新正在进行。请等它完成后再试。',
        appRunning: 'Orvandelle 仍在运行。请退出 Orvandelle 后重试。',
        parentRunning: 'Orvandelle 没有及时退出，因此未安装更新。请退出后重试。',
        notFound: '找不到 Orvandelle。请将它安装到“应用程序”文件夹后重试。',
        ambiguous: '找到了多个 Orvandelle 副本。请只保留一个后重试。',
        selectionChanged: '已安装的 Orvandelle 在检查之后发生了变化。请重新检查后再安装。',
        unsupported: '此更新无法安装在您当前的 Orvandelle 版本上。',
        packageDamaged: '此更新程序中的更新数据已损坏。请重新下载更新程序。',
        notGenuine: '无法验证此更新的真实性，因此未使用它。请从官方网站重新下载更新程序。',
        filesMismatch: '部分文件与更新的预期不符，更新已停止。已安装的 Orvandelle 可能被修改过。',
        installedDamaged: '无法确认已安装的 Orvandelle 完好无损。请重新安装 Orvandelle 后重试。',
        codeSignature: 'macOS 未能确认 Orvandelle 的签名。请重新安装 Orvandelle 后重试。',
        space: '磁盘空间不足，无法更新。请释放一些空间后重试。',
        spaceCheck: '无法检查可用磁盘空间。请重试。',
        folder: '更新程序无法在 Orvandelle 所在的文件夹中操作。请确认您的账户有权修改该文件夹后重试。',
        disk: '读取或写入磁盘失败。请检查磁盘后重试。',
        replaceFailed: '无法放置新版本。Orvandelle 保持为原来的版本。',
        cleanupFailed: '无法删除更新留下的文件。请重试。',
        confirmation: '更新未能记录新版本已启动。请重新检查以完成更新。',
        recoveryRequired: '之前的一次更新被中断，必须先恢复。请重新检查以进行恢复。',
        recoveryFailed: '无法恢复未完成的更新。如果 Orvandelle 无法启动，请重新安装。',
        restartFailed: '新版本无法启动，已恢复到原来的版本。',
        notConfirmed: '新版本未确认已启动。请重新检查：更新程序将提供恢复原来版本的选项。',
        candidate: '准备好的更新不在预期的位置，因此未安装。',
        helperStart: '更新程序在完成前意外停止。请重试。',
        identity: '此更新程序与此 Orvandelle 不匹配。请重新下载更新程序。',
        request: '更新程序收到了无法读取的请求。请重试。',
        cancelled: '更新已取消。',
      },
    },
    'zh-Hant': {
      lang: 'zh-Hant',
      windowTitle: 'Orvandelle 更新',
      versions: '版本',
      progress: '進度',
      current: '目前版本',
      target: '新版本',
      starting: ['Orvandelle 更新', '正在啟動…', '請稍候…'],
      detecting: ['正在尋找 Orvandelle', '正在檢查已安裝的應用程式與更新…', '正在檢查…'],
      ready: ['有可用的更新', 'Orvandelle {current} 可以更新至 {target}。安裝前請先結束 Orvandelle。', '安裝更新'],
      recovery: ['發現未完成的更新', 'Orvandelle 先前的一次更新沒有完成。請先復原到原本的版本，再進行更新。', '復原'],
      verifying: ['正在檢查', '正在檢查 Orvandelle 的檔案…', '請稍候…'],
      cleaning: ['已是最新版本', 'Orvandelle {current} 已是最新版本。正在檢查先前的更新是否留下了檔案…', '請稍候…'],
      preparing: ['正在準備更新', '正在建立新版本…', '請稍候…'],
      preparingBytes: '正在建立新版本（{done} / {total}）…',
      installing: ['正在安裝', '正在取代 Orvandelle 並啟動新版本，這可能需要一點時間…', '請稍候…'],
      complete: ['更新完成', 'Orvandelle {target} 已安裝並正在執行。', '關閉'],
      completeUnknown: 'Orvandelle 新版本已安裝並正在執行。',
      cleaned: ['已是最新版本', 'Orvandelle 已是最新版本，無需安裝任何內容。', '關閉'],
      recovering: ['正在復原原本的版本', '正在復原 Orvandelle 原本的版本…', '正在復原…'],
      recovered: ['已復原原本的版本', '未完成的更新已撤銷，Orvandelle 已回到 {current}。', '重新檢查'],
      recoveredUnknown: '未完成的更新已撤銷，Orvandelle 已回到先前的版本。',
      failed: ['更新失敗', '', '再試一次'],
      unknown: ['發生問題', '更新程式回報了此視窗無法辨識的資訊。請再試一次。', '再試一次'],
      code: '錯誤代碼：{code}',
      codes: {
        busy: '另一個 Orvandelle 更新正在進行。請等它完成後再試。',
        appRunning: 'Orvandelle 仍在執行。請結束 Orvandelle 後再試。',
        parentRunning: 'Orvandelle 沒有及時結束，因此未安裝更新。請結束後再試。',
        notFound: '找不到 Orvandelle。請將它安裝到「應用程式」檔案夾後再試。',
        ambiguous: '找到多個 Orvandelle 副本。請只保留一個後再試。',
        selectionChanged: '已安裝的 Orvandelle 在檢查之後有所變動。請重新檢查後再安裝。',
        unsupported: '此更新無法安裝在您目前的 Orvandelle 版本上。',
        packageDamaged: '此更新程式中的更新資料已損毀。請重新下載更新程式。',
        notGenuine: '無法驗證此更新的真實性，因此未使用它。請從官方網站重新下載更新程式。',
        filesMismatch: '部分檔案與更新的預期不符，更新已停止。已安裝的 Orvandelle 可能遭到修改。',
        installedDamaged: '無法確認已安裝的 Orvandelle 完好無損。請重新安裝 Orvandelle 後再試。',
        codeSignature: 'macOS 無法確認 Orvandelle 的簽署。請重新安裝 Orvandelle 後再試。',
        space: '磁碟空間不足，無法更新。請騰出一些空間後再試。',
        spaceCheck: '無法檢查可用的磁碟空間。請再試一次。',
        folder: '更新程式無法在 Orvandelle 所在的檔案夾中作業。請確認您的帳號有權修改該檔案夾後再試。',
        disk: '讀取或寫入磁碟失敗。請檢查磁碟後再試。',
        replaceFailed: '無法放置新版本。Orvandelle 維持原本的版本。',
        cleanupFailed: '無法刪除更新留下的檔案。請再試一次。',
        confirmation: '更新無法記錄新版本已啟動。請重新檢查以完成更新。',
        recoveryRequired: '先前的一次更新被中斷，必須先復原。請重新檢查以進行復原。',
        recoveryFailed: '無法復原未完成的更新。如果 Orvandelle 無法啟動，請重新安裝。',
        restartFailed: '新版本無法啟動，已復原為原本的版本。',
        notConfirmed: '新版本未確認已啟動。請重新檢查：更新程式將提供復原原本版本的選項。',
        candidate: '準備好的更新不在預期的位置，因此未安裝。',
        helperStart: '更新程式在完成前意外停止。請再試一次。',
        identity: '此更新程式與此 Orvandelle 不相符。請重新下載更新程式。',
        request: '更新程式收到無法讀取的要求。請再試一次。',
        cancelled: '更新已取消。',
      },
    },
  };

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

  // The first of the user's languages this page has texts for: Simplified or Traditional Chinese for a
  // Chinese one, English for an English one; others are passed over, and with none left, English.
  function chooseLanguage() {
    for (const raw of preferredLanguages()) {
      const tag = String(raw || '').toLowerCase();
      if (tag === 'zh' || tag.startsWith('zh-')) {
        return /^zh-(hant|tw|hk|mo)(-|$)/.test(tag) || tag.includes('-hant') ? TEXT['zh-Hant'] : TEXT['zh-Hans'];
      }
      if (tag === 'en' || tag.startsWith('en-')) return TEXT.en;
    }
    return TEXT.en;
  }

  const text = chooseLanguage();
  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const fill = (template, values) => template.replace(/\{(\w+)\}/g, (_, name) => (own(values, name) ? values[name] : ''));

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
    const [title, defaultMessage, button] = text[state];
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
        return view(state, fill(text[state][1], { current: shown.current, target: shown.target }), 'hidden');
      }
      case 'verifying':
        if (!takeVersion(p, 'currentVersion', 'current') || !takeVersion(p, 'targetVersion', 'target')) return null;
        if (versioned) {
          // The installation already has the target version: its leftovers are being cleaned.
          return view('verifying', fill(text.cleaning[1], { current: shown.current || '' }), 'indeterminate',
                      { title: text.cleaning[0] });
        }
        if (chosenAction === 'recover') {
          const [title, message, button] = text.recovering;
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
                                                      : fill(text.complete[1], { target: shown.target }), 'hidden');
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
                                                  : fill(text.recovered[1], { current: shown.current }), 'hidden');
      case 'failed': {
        if (typeof p.code !== 'string' || p.code.length === 0) return null;
        // A code this page has no text for is still shown: it is what the user can pass on.
        const reason = own(CODES, p.code) ? text.codes[CODES[p.code]] : text.unknown[1];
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
