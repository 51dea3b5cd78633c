// The page: the product name and version from the shell, and the back end's greeting.
(function () {
  const ipc = window.__QUILLBAY__;
  const log = (line) => ipc.invoke('append_frontend_logs', { lines: [line] }).catch(() => {});
  const show = (id, text) => { document.getElementById(id).textContent = text; };

  // An inline script added at run time has no digest in the policy: it must not run.
  function checkPolicy() {
    window.__quillbayUnlistedRan = false;
    const probe = document.createElement('script');
    probe.textContent = 'window.__quillbayUnlistedRan = true;';
    document.body.appendChild(probe);
    probe.remove();
    log('[page] unlisted inline script ran=' + window.__quillbayUnlistedRan);
  }

  async function start() {
    try {
      const [name, version] = await Promise.all([
        ipc.invoke('plugin:app|name'), ipc.invoke('plugin:app|version')]);
      show('product', name);
      show('version', version);
      document.title = name;
    } catch (e) {
      show('version', 'unknown');
    }
    try {
      const greeting = await ipc.invoke('greet', { name: 'Quillbay' });
      show('greeting', greeting);
      log('[page] greet reply: ' + greeting);
    } catch (e) {
      show('greeting', 'The back end did not answer: ' + e);
      log('[page] greet failed: ' + e);
    }
    if (window.__quillbayLoadStart !== undefined) {
      show('load-time', 'Loaded in ' + Math.round(performance.now() - window.__quillbayLoadStart) + ' ms');
    }
    checkPolicy();
  }

  ipc.listen('kinde-auth-callback', () => log('[page] sign-in callback received'));
  start();
})();
