// Runs before the page's styles apply. Only a macOS window puts a translucent material behind the
// page; everywhere else the page paints its own opaque background under the system title bar.
(() => {
  const ua = navigator.userAgent;
  const os = /Windows/.test(ua) ? 'windows' : /Macintosh/.test(ua) && !/Linux|X11/.test(ua) ? 'mac' : 'linux';
  const root = document.documentElement;
  root.classList.add(`os-${os}`);
  if (os !== 'mac') root.classList.add('opaque');
})();
