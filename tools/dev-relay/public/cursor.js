// The user's pointer drawn over the live picture. The agent sends {type: "cursor", x, y, info: {display}}
// while the screen is watched and the pointer moves (x and y: fractions of the display watched, outside 0…1
// when the pointer is on another one; a field that is 0 is left out), and adds data (a PNG) and
// info.hotX/hotY when the shape changed. The image sits absolutely positioned in #screen-view over the live
// element (the relay's canvas or the WebRTC video), scaled as the picture is, and is hidden while no live
// picture is shown and while the pointer is off the display watched. Until a shape comes (an agent that
// cannot tell it sends none) a plain arrow stands in.
//
// window.consoleApp.cursor: the last position and hot spot, the element, messages (how many arrived), place().

const app = window.consoleApp;
const $ = (id) => document.getElementById(id);
const viewBox = $('screen-view');

const img = document.createElement('img');
img.id = 'screen-cursor';
img.alt = '';
img.hidden = true;
img.draggable = false;
// Above the picture, and never the target of the operator's pointer: input goes to the picture below.
Object.assign(img.style, { position: 'absolute', pointerEvents: 'none', zIndex: '2', margin: '0', maxWidth: 'none',
  maxHeight: 'none' });
viewBox.appendChild(img);

const cursor = {
  element: img,
  x: null, // fractions of the display watched, from the last message
  y: null,
  hotX: 0,
  hotY: 0,
  display: '',
  messages: 0,
  place,
};
app.cursor = cursor;

// The live element, or null while only a screenshot or nothing is shown.
function livePicture() {
  const view = app.screenView;
  return [view.canvas, $('screen-video')].find((el) => view.live?.(el)) || null;
}

// The display's width in its own pixels, which the cursor image is drawn in: the relay frame's logical width,
// or the video's.
function sourceWidth(el) {
  if (el.tagName === 'VIDEO') return el.videoWidth;
  return app.screenView.logicalSize?.w || el.width;
}

function place() {
  const el = livePicture();
  const on = cursor.x !== null && cursor.x >= 0 && cursor.x <= 1 && cursor.y >= 0 && cursor.y <= 1;
  if (!el || !on || !img.getAttribute('src') || !img.naturalWidth) {
    img.hidden = true;
    return;
  }
  const p = app.remoteInput.pictureRect(el);
  const box = viewBox.getBoundingClientRect();
  const scale = p.width / (sourceWidth(el) || p.width);
  // Offsets inside #screen-view's padding box, which scrolls with the picture when it is not fitted.
  const left = p.left - box.left - viewBox.clientLeft + viewBox.scrollLeft + cursor.x * p.width - cursor.hotX * scale;
  const top = p.top - box.top - viewBox.clientTop + viewBox.scrollTop + cursor.y * p.height - cursor.hotY * scale;
  Object.assign(img.style, { left: `${left}px`, top: `${top}px`, width: `${img.naturalWidth * scale}px`,
    height: `${img.naturalHeight * scale}px` });
  img.hidden = false;
}

// A 12 × 19 arrow, its hot spot at the tip.
const ARROW = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="12" ' +
  'height="19"><path d="M0.5 0.5v16l4-4 3 6 2-1-3-6h5.5z" fill="#000" stroke="#fff"/></svg>');

app.relay.on('cursor', (msg) => {
  cursor.messages++;
  if (!img.getAttribute('src')) img.src = ARROW;
  cursor.x = Number(msg.x) || 0;
  cursor.y = Number(msg.y) || 0;
  cursor.display = msg.info?.display ?? '';
  if (typeof msg.data === 'string' && msg.data) {
    cursor.hotX = Number(msg.info?.hotX) || 0;
    cursor.hotY = Number(msg.info?.hotY) || 0;
    img.src = `data:image/png;base64,${msg.data}`;
  }
  place();
});
img.addEventListener('load', place);

// Whatever moves or swaps the picture moves the pointer with it: pictures shown and hidden, frames of a new
// size, fit and full screen, scrolling, the window's size, the video's own size. Whether the video counts as
// live also follows its connection's state, which no event here tells: looked at again a few times a second.
// (The pointer's own changes are left out: they would call place() for ever.)
new MutationObserver((records) => {
  if (records.some((r) => r.target !== img)) place();
}).observe(viewBox, { attributes: true, subtree: true, attributeFilter: ['hidden', 'width', 'height', 'class'] });
for (const [target, type] of [[window, 'resize'], [document, 'fullscreenchange'], [viewBox, 'scroll'],
  [$('screen-video'), 'resize'], [$('screen-video'), 'playing']]) {
  target.addEventListener(type, place);
}
setInterval(place, 250);
