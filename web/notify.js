/* Telling the user about news without being asked: the count in the page title and one desktop
 * notification after a refresh that found new releases while the window was in the background. */
const TITLE = 'Starloom';

let onShowUpdates = () => {};

// show() brings the window's "有更新" view forward (the notification's click).
export function onNotificationClick(show) { onShowUpdates = show; }

export function notificationsSupported() { return typeof window.Notification === 'function'; }

// Asks from the user's click; true when notifications may be shown.
export async function askPermission() {
  if (!notificationsSupported()) return false;
  if (Notification.permission === 'granted') return true;
  try {
    return (await Notification.requestPermission()) === 'granted';
  } catch (e) {
    return false;
  }
}

export function permissionRefused() { return notificationsSupported() && Notification.permission === 'denied'; }

function inBackground() { return document.hidden || !document.hasFocus(); }

// Every loaded state: the count in the title.
export function stateLoaded(st) {
  const n = (st && st.counts && st.counts.update) || 0;
  document.title = n > 0 ? '(' + n + ') ' + TITLE : TITLE;
}

// A finished refresh: one notification naming what it found new, when wanted, allowed and the
// window is not in front.
export function refreshDone(summary, wanted) {
  const news = (summary && Array.isArray(summary.news)) ? summary.news : [];
  if (!news.length || !wanted || !notificationsSupported() || Notification.permission !== 'granted' || !inBackground()) return;
  const names = news.slice(0, 3).join('、');
  const n = new Notification(TITLE, { body: news.length + ' 个仓库有新版本：' + names, tag: 'starloom-news' });
  n.addEventListener('click', () => {
    window.focus();
    onShowUpdates();
    n.close();
  });
}
