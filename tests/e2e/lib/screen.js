'use strict';
// What an operator sees of the agent's screen: JPEGs decoded with ImageMagick into RGB, and a mirror that
// applies the relay stream's binary frames the way a viewer does.
//   "MMF1" (16-byte header): logicalW logicalH imageW imageH (16 bits each), seq (32), JPEG.
//   "MMF2" (24-byte header): logicalW logicalH frameW frameH patchX patchY imageW imageH, seq, JPEG of the
//   patch.
// All numbers big-endian.
const { spawn } = require('node:child_process');
const { waitUntil } = require('./util');

function decodeJpeg(jpeg) {
  return new Promise((resolve, reject) => {
    const child = spawn('convert', ['jpg:-', '-depth', '8', 'rgb:-'], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { err += d; });
    child.once('error', reject);
    child.once('exit', (code) => {
      if (code === 0) resolve(Buffer.concat(out));
      else reject(new Error(`convert: ${err}`));
    });
    child.stdin.end(jpeg);
  });
}

// An RGB picture with the display's logical size beside it, so points can be asked in display points.
class Picture {
  constructor(width, height, rgb, logicalW = width, logicalH = height) {
    Object.assign(this, { width, height, rgb, logicalW, logicalH });
  }

  // The colour at a point of the display (logical coordinates).
  at(x, y) {
    const px = Math.min(this.width - 1, Math.floor((x * this.width) / this.logicalW));
    const py = Math.min(this.height - 1, Math.floor((y * this.height) / this.logicalH));
    const i = (py * this.width + px) * 3;
    return [this.rgb[i], this.rgb[i + 1], this.rgb[i + 2]];
  }

  blit(x, y, w, h, rgb) {
    for (let row = 0; row < h && y + row < this.height; row++) {
      const n = Math.min(w, this.width - x) * 3;
      if (n <= 0) return;
      rgb.copy(this.rgb, ((y + row) * this.width + x) * 3, row * w * 3, row * w * 3 + n);
    }
  }
}

function parseFrame(buf) {
  const magic = buf.subarray(0, 4).toString('latin1');
  const u16 = (i) => buf.readUInt16BE(i);
  if (magic === 'MMF1' && buf.length >= 16) {
    return { patch: false, logicalW: u16(4), logicalH: u16(6), imageW: u16(8), imageH: u16(10),
      seq: buf.readUInt32BE(12), jpeg: buf.subarray(16) };
  }
  if (magic === 'MMF2' && buf.length >= 24) {
    return { patch: true, logicalW: u16(4), logicalH: u16(6), frameW: u16(8), frameH: u16(10), x: u16(12),
      y: u16(14), imageW: u16(16), imageH: u16(18), seq: buf.readUInt32BE(20), jpeg: buf.subarray(24) };
  }
  throw new Error(`not a screen frame: ${buf.subarray(0, 8).toString('hex')}`);
}

// Watches the relay stream for `op`: every frame is applied in order and acknowledged, as a viewer does.
class ScreenMirror {
  static async start(op, config = {}) {
    const mirror = new ScreenMirror(op);
    const r = await op.request({ type: 'stream_ctrl', streamActive: true, fps: 10, supportPatch: true,
      ...config });
    if (!r.ok) throw new Error(`stream_ctrl refused: ${JSON.stringify(r)}`);
    return mirror;
  }

  constructor(op) {
    this.op = op;
    this.picture = null;
    this.frames = []; // parsed headers of the frames applied, in order
    this.error = null;
    this.chain = Promise.resolve();
    op.onBinary = (data) => {
      this.chain = this.chain.then(() => this.apply(data)).catch((err) => {
        this.error = this.error || err;
      });
    };
  }

  async apply(data) {
    const f = parseFrame(data);
    const rgb = await decodeJpeg(f.jpeg);
    if (rgb.length !== f.imageW * f.imageH * 3) {
      throw new Error(`frame ${f.seq}: JPEG size differs from its header`);
    }
    if (!f.patch) {
      this.picture = new Picture(f.imageW, f.imageH, rgb, f.logicalW, f.logicalH);
    } else {
      if (!this.picture || this.picture.width !== f.frameW || this.picture.height !== f.frameH) {
        throw new Error(`frame ${f.seq}: a patch for a ${f.frameW}×${f.frameH} frame without one`);
      }
      this.picture.blit(f.x, f.y, f.imageW, f.imageH, rgb);
    }
    delete f.jpeg;
    this.frames.push(f);
    this.op.send({ type: 'frame_ack', seq: f.seq });
  }

  // Waits until the mirrored screen satisfies `test(picture)`.
  waitFor(test, ms, what) {
    return waitUntil(() => {
      if (this.error) throw this.error;
      return this.picture && test(this.picture);
    }, ms, what);
  }

  async stop() {
    await this.op.request({ type: 'stream_ctrl', streamActive: false });
  }
}

function near(a, b, tolerance = 40) {
  return a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

module.exports = { decodeJpeg, Picture, ScreenMirror, parseFrame, near };
