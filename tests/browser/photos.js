// Phone photos for the browser tests, made in the browser itself: a 4000×3000 JPEG with
// the detail and noise of a camera picture (3-5 MB, as phones write them), carrying an
// EXIF block with an orientation flag (6: turn 90° clockwise to show) and a GPS position,
// as a phone taking a portrait picture writes it. Also: publishing through the back office.
'use strict';

// A big-endian TIFF/EXIF block: IFD0 with Orientation and a pointer to the GPS IFD, whose
// entries give latitude 13°44'10.5" N and longitude 100°31'25.2" E.
function exifSegment(orientation) {
  const entries0 = [[0x0112, 3, 1, orientation << 16], [0x8825, 4, 1, 0]];
  const gpsEntries = [[0x0001, 2, 2, 0x4e000000], [0x0002, 5, 3, 0], [0x0003, 2, 2, 0x45000000], [0x0004, 5, 3, 0]];
  const ifdSize = (n) => 2 + n * 12 + 4;
  const ifd0At = 8;
  const gpsAt = ifd0At + ifdSize(entries0.length);
  const latAt = gpsAt + ifdSize(gpsEntries.length);
  const lonAt = latAt + 24;
  const tiff = Buffer.alloc(lonAt + 24);
  tiff.write('MM', 0, 'ascii');
  tiff.writeUInt16BE(42, 2);
  tiff.writeUInt32BE(ifd0At, 4);
  entries0[1][3] = gpsAt;
  gpsEntries[1][3] = latAt;
  gpsEntries[3][3] = lonAt;
  const writeIfd = (at, entries) => {
    tiff.writeUInt16BE(entries.length, at);
    entries.forEach(([tag, type, count, value], i) => {
      const p = at + 2 + i * 12;
      tiff.writeUInt16BE(tag, p);
      tiff.writeUInt16BE(type, p + 2);
      tiff.writeUInt32BE(count, p + 4);
      tiff.writeUInt32BE(value >>> 0, p + 8);
    });
    tiff.writeUInt32BE(0, at + 2 + entries.length * 12);
  };
  writeIfd(ifd0At, entries0);
  writeIfd(gpsAt, gpsEntries);
  [[13, 1, 44, 1, 105, 10], [100, 1, 31, 1, 252, 10]].forEach((r, k) =>
    r.forEach((v, i) => tiff.writeUInt32BE(v, (k ? lonAt : latAt) + i * 4)));
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'binary'), tiff]);
  const head = Buffer.alloc(4);
  head.writeUInt16BE(0xffe1, 0);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
}

// Puts the EXIF block right after the JPEG's start-of-image marker.
function withExif(jpeg, orientation) {
  if (jpeg[0] !== 0xff || jpeg[1] !== 0xd8) throw new Error('not a JPEG');
  return Buffer.concat([jpeg.subarray(0, 2), exifSegment(orientation), jpeg.subarray(2)]);
}

// A 4000×3000 JPEG as a phone camera writes it (different for each seed) with orientation 6 and GPS.
async function phonePhoto(page, seed) {
  const base64 = await page.evaluate(async (seed) => {
    const w = 4000;
    const h = 3000;
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    let s = seed * 2654435761 >>> 0;
    const rnd = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 4294967296);
    const sky = ctx.createLinearGradient(0, 0, 0, h);
    sky.addColorStop(0, `hsl(${(seed * 47) % 360} 60% 70%)`);
    sky.addColorStop(1, `hsl(${(seed * 47 + 90) % 360} 50% 30%)`);
    ctx.fillStyle = sky;
    ctx.fillRect(0, 0, w, h);
    for (let i = 0; i < 1500; i++) {
      ctx.fillStyle = `hsla(${rnd() * 360} ${30 + rnd() * 60}% ${20 + rnd() * 60}% / ${0.3 + rnd() * 0.6})`;
      ctx.beginPath();
      ctx.ellipse(rnd() * w, rnd() * h, 10 + rnd() * 300, 10 + rnd() * 200, rnd() * 3.14, 0, 6.283);
      ctx.fill();
    }
    ctx.fillStyle = '#fff';
    ctx.font = 'bold 260px sans-serif';
    ctx.fillText('ZARVO ' + seed, 300, 600);
    // Sensor noise: what makes a photo weigh what it does.
    const img = ctx.getImageData(0, 0, w, h);
    const d = img.data;
    for (let i = 0; i < d.length; i += 4) {
      const n = (rnd() - 0.5) * 36;
      d[i] += n; d[i + 1] += n; d[i + 2] += n;
    }
    ctx.putImageData(img, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.9));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }, seed);
  return withExif(Buffer.from(base64, 'base64'), 6);
}

// Logs in over HTTP and returns the session cookie.
async function staffCookie(server, user = 'demo', pass = 'demo1234') {
  const res = await fetch(server.baseUrl + '/login', {
    method: 'POST', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: server.baseUrl },
    body: new URLSearchParams({ USER: user, PASS: pass }).toString(),
  });
  const cookie = (res.headers.get('set-cookie') || '').split(';')[0];
  if (res.status !== 303 || !cookie) throw new Error('login failed: ' + res.status);
  return cookie;
}

// Publishes one open promotion with `photo` as its picture, through the back office's save.
async function publishPromotion(server, cookie, name, photo, date) {
  const form = new FormData();
  form.append('PN_NAME', name);
  form.append('PN_DATE', date);
  form.append('PN_TIME', '09:00');
  form.append('PN_STATUS', 'P');
  form.append('PN_STATUSCLOSE', 'O');
  form.append('PN_IMAGES', new Blob([photo], { type: 'image/jpeg' }), 'IMG_' + name.length + '.jpg');
  const res = await fetch(server.baseUrl + '/api/promotion/save', {
    method: 'POST', body: form, headers: { Cookie: cookie, Origin: server.baseUrl },
  });
  const reply = await res.json();
  if (!reply.success) throw new Error('save failed: ' + JSON.stringify(reply));
}

module.exports = { phonePhoto, withExif, staffCookie, publishPromotion };
