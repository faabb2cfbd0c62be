'use strict';
// The HUD pill: draws what the native side announces with the "hud" event and sends nothing back.
(() => {
  const pill = document.getElementById('pill');

  const RECORDING =
    '<span class="dot"></span><span>正在听</span>' +
    '<span class="wave"><i></i><i></i><i></i><i></i><i></i></span>' +
    '<span class="timer">0:00</span>';
  const THINKING = '<span class="spinner"></span><span>润色中…</span>';

  let ticker = null;
  let seconds = 0;

  const clock = (s) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;

  function onHud(payload) {
    if (ticker !== null) {
      clearInterval(ticker);
      ticker = null;
    }
    const mode = payload && payload.mode;
    if (mode === 'hide') {
      pill.classList.remove('shown');
      return;
    }
    pill.classList.add('shown');
    if (mode === 'recording') {
      pill.innerHTML = RECORDING;
      seconds = 0;
      const timer = pill.querySelector('.timer');
      ticker = setInterval(() => {
        seconds += 1;
        timer.textContent = clock(seconds);
      }, 1000);
    } else if (mode === 'thinking') {
      pill.innerHTML = THINKING;
    } else if (mode === 'flash') {
      // The message comes from outside the page: text, never markup.
      pill.textContent = String(payload.msg ?? '');
    }
  }

  window.dictova.listen('hud', onHud);
})();
