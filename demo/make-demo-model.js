#!/usr/bin/env node
// Writes player-assets/demo-triangle.glb: the smallest useful binary glTF, one triangle, so the
// demo needs no downloaded model. Run: node demo/make-demo-model.js
'use strict';
const fs = require('fs');
const path = require('path');

const positions = new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0]);
const bin = Buffer.from(positions.buffer);
const gltf = {
  asset: { version: '2.0', generator: 'Quillmere demo' },
  scene: 0,
  scenes: [{ nodes: [0] }],
  nodes: [{ mesh: 0, name: 'DemoTriangle' }],
  meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
  accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
  bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: bin.length }],
  buffers: [{ byteLength: bin.length }],
};

// Chunks are padded to 4 bytes: JSON with spaces, binary with zeros.
function pad(buffer, fill) {
  const extra = (4 - (buffer.length % 4)) % 4;
  return Buffer.concat([buffer, Buffer.alloc(extra, fill)]);
}
const json = pad(Buffer.from(JSON.stringify(gltf)), 0x20);
const data = pad(bin, 0);

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32LE(body.length, 0);
  head.writeUInt32LE(type, 4);
  return Buffer.concat([head, body]);
}
const chunks = Buffer.concat([chunk(0x4e4f534a, json), chunk(0x004e4942, data)]);
const header = Buffer.alloc(12);
header.writeUInt32LE(0x46546c67, 0); // "glTF"
header.writeUInt32LE(2, 4);
header.writeUInt32LE(12 + chunks.length, 8);

const out = path.join(__dirname, 'player-assets', 'demo-triangle.glb');
fs.writeFileSync(out, Buffer.concat([header, chunks]));
console.log(`wrote ${out}`);
