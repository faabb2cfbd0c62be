// The settings page's preferences beyond the keys: how long a press of the dictation key must
// last to count as holding it, the microphone, and whether other audio is lowered while recording.
import { chosenMicrophone } from './microphone.js';

const $ = (id) => document.getElementById(id);

let stored = { microphone: '' };

function apply(prefs) {
  stored = prefs;
  const input = $('hold-threshold');
  input.min = prefs.hold_threshold_min;
  input.max = prefs.hold_threshold_max;
  input.value = prefs.hold_threshold_ms;
  $('duck-other-audio').checked = Boolean(prefs.duck_other_audio);
}

export async function savePreferences(invoke) {
  const ms = Number($('hold-threshold').value);
  // The app checks the range; what cannot be a count at all is refused here in the same words.
  if (!Number.isInteger(ms) || ms < 0) throw new Error(`长按阈值应在 ${$('hold-threshold').min} 到 ${$('hold-threshold').max} 毫秒之间`);
  // Before the device list has come, the stored choice stands.
  apply(await invoke('set_preferences', {
    holdThresholdMs: ms,
    microphone: chosenMicrophone(stored.microphone),
    duckOtherAudio: $('duck-other-audio').checked,
  }));
}

export function initPreferences(invoke, onError) {
  invoke('get_preferences').then(apply, onError);
}

// Where only the press of the dictation key reaches Dictova (GNOME's custom shortcut), holding it
// cannot end a recording: the page says so under the desktop section. Bindings that report the
// release too (sway, Plasma) keep hold-to-talk, and so does an X11 session, where Dictova hears the
// key itself.
export function holdNote(key, session) {
  if (key.bound ? !key.hold : !key.available && session !== 'X11') return '这里听写键由桌面的快捷键触发,桌面只告诉 Dictova 按键被按下:按住说话不可用,按一下开始、再按一下结束。';
  if (key.bound) return '按住听写键说话、松开结束也可用。';
  return '';
}
