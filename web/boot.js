/* Starloom page: the first script, run while the page is still being read (modules wait for its
 * end). It takes the session token out of the address and, holding it, asks for the program's
 * state at once: for a long list the reply is tens of megabytes, and its transfer then
 * overlaps the loading of the modules. The modules find both in window.starloomBoot. */
(function () {
  'use strict';
  // The token arrives in the fragment (the launch page), or in the query from older launchers;
  // it is taken out of the visible address at once. The tab keeps it in its session storage,
  // so that a reload of the same tab still works; another tab needs the launch page again.
  var KEY = 'slm-session';
  var frag = new URLSearchParams(location.hash.slice(1));
  var query = new URLSearchParams(location.search);
  var token = frag.get('t') || query.get('t') || '';
  if (frag.has('t') || query.has('t')) {
    frag.delete('t');
    query.delete('t');
    var q = query.toString(), f = frag.toString();
    history.replaceState(history.state, '', location.pathname + (q ? '?' + q : '') + (f ? '#' + f : ''));
  }
  try {
    if (token) sessionStorage.setItem(KEY, token);
    else token = sessionStorage.getItem(KEY) || '';
  } catch (e) { /* no session storage: a reload needs the launch page */ }
  var state = token ? fetch('/api/state', { headers: { 'X-App-Token': token } }) : null;
  if (state) state.catch(function () { /* the page reports it when it takes the reply */ });
  window.starloomBoot = Object.freeze({
    token: token,
    // The reply to that first state request, once; null afterwards.
    takeState: function () {
      var s = state;
      state = null;
      return s;
    },
  });
})();
