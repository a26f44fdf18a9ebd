#!/usr/bin/env node
// Draws the television outline into every icon file the application ships: the page
// icons under web/public, the bundle icons and the raw default window icon under icons/.
// Run by hand after changing the drawing (node web/scripts/make-icons.mjs); the build
// uses the committed files. Needs nothing but Node, so no SVG renderer is required.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const publicDir = join(here, "..", "public");
const iconsDir = join(here, "..", "..", "icons");

// The drawing, on a 1024 x 1024 canvas.
const CANVAS = 1024;
const COLOUR = "#FF0000";
const STROKE = 40;
const SCREEN = { x: 200, y: 350, width: 624, height: 450, radius: 20 };
const STEM = [
  [512, 350],
  [512, 280],
];
const PRONGS = [
  [420, 180],
  [512, 280],
  [604, 180],
];

function svg() {
  const { x, y, width, height, radius } = SCREEN;
  const stem = `M${STEM[0][0]} ${STEM[0][1]}L${STEM[1][0]} ${STEM[1][1]}`;
  const prongs = `M${PRONGS.map(([px, py]) => `${px} ${py}`).join("L")}`;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${CANVAS}" height="${CANVAS}" viewBox="0 0 ${CANVAS} ${CANVAS}">\n` +
    `  <g fill="none" stroke="${COLOUR}" stroke-width="${STROKE}" stroke-linecap="round" stroke-linejoin="round">\n` +
    `    <rect x="${x}" y="${y}" width="${width}" height="${height}" rx="${radius}"/>\n` +
    `    <path d="${stem}${prongs}"/>\n` +
    `  </g>\n` +
    `</svg>\n`
  );
}

// Distance from a point to the centre line of a segment; round caps and joins make
// the stroke exactly the points within half the stroke width of some segment.
function segmentDistance(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

// Signed distance to the rounded rectangle's outline (negative inside).
function screenDistance(px, py) {
  const { x, y, width, height, radius } = SCREEN;
  const qx = Math.abs(px - (x + width / 2)) - (width / 2 - radius);
  const qy = Math.abs(py - (y + height / 2)) - (height / 2 - radius);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}

const SEGMENTS = [STEM, [PRONGS[0], PRONGS[1]], [PRONGS[1], PRONGS[2]]];

function inStroke(px, py) {
  const half = STROKE / 2;
  if (Math.abs(screenDistance(px, py)) <= half) return true;
  return SEGMENTS.some(([a, b]) => segmentDistance(px, py, a, b) <= half);
}

// Renders at `size` x `size` as straight (not premultiplied) RGBA: pure red, with the
// pixel's stroke coverage (box-filtered over a grid of samples) as its alpha.
function render(size) {
  const samples = Math.max(4, Math.min(16, Math.ceil(256 / size)));
  const scale = CANVAS / size;
  const rgba = Buffer.alloc(size * size * 4);
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      let hits = 0;
      for (let sy = 0; sy < samples; sy++) {
        const py = (row + (sy + 0.5) / samples) * scale;
        for (let sx = 0; sx < samples; sx++) {
          if (inStroke((col + (sx + 0.5) / samples) * scale, py)) hits++;
        }
      }
      const i = (row * size + col) * 4;
      rgba[i] = 255;
      rgba[i + 1] = 0;
      rgba[i + 2] = 0;
      rgba[i + 3] = Math.round((255 * hits) / (samples * samples));
    }
  }
  return rgba;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let row = 0; row < size; row++) {
    // Filter type 0 (none) at the start of every scan line.
    rgba.copy(rows, row * (size * 4 + 1) + 1, row * size * 4, (row + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(rows, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// Windows icon file with PNG-compressed images.
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const entry = 6 + 16 * i;
    header[entry] = size >= 256 ? 0 : size; // 0 stands for 256
    header[entry + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, entry + 4); // colour planes
    header.writeUInt16LE(32, entry + 6); // bits per pixel
    header.writeUInt32LE(data.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.data)]);
}

// Apple icon file; every element holds a PNG under the type that names its size.
function icns(elements) {
  const parts = elements.map(({ type, data }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "ascii");
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "ascii");
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

const pngs = new Map();
function pngOf(size) {
  if (!pngs.has(size)) pngs.set(size, png(size, render(size)));
  return pngs.get(size);
}

function write(path, data) {
  writeFileSync(path, data);
  console.log(`${path} (${data.length} bytes)`);
}

write(join(publicDir, "favicon.svg"), svg());
write(join(publicDir, "favicon.ico"), ico([16, 32, 48].map((size) => ({ size, data: pngOf(size) }))));

write(join(iconsDir, "32x32.png"), pngOf(32));
write(join(iconsDir, "128x128.png"), pngOf(128));
write(join(iconsDir, "128x128@2x.png"), pngOf(256));
write(join(iconsDir, "icon.ico"), ico([16, 24, 32, 48, 64, 256].map((size) => ({ size, data: pngOf(size) }))));
write(
  join(iconsDir, "icon.icns"),
  icns(
    [
      ["icp4", 16],
      ["icp5", 32],
      ["icp6", 64],
      ["ic07", 128],
      ["ic08", 256],
      ["ic09", 512],
      ["ic10", 1024],
      ["ic11", 32],
      ["ic12", 64],
      ["ic13", 256],
      ["ic14", 512],
    ].map(([type, size]) => ({ type, data: pngOf(size) })),
  ),
);
// The window icon is handed to the toolkit as raw pixels: 32 x 32, 8-bit RGBA, row by row.
write(join(iconsDir, "window-icon.rgba"), render(32));
