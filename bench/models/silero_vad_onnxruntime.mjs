#!/usr/bin/env node
// Times the original Silero VAD v5 ONNX model under onnxruntime-node on the chunks that
// bench_models_silero_vad_bench streams (the committed sentence repeated, 512 samples plus 64
// of context per call, batch 1, one thread) and prints the ratio to the engine's figure.
// Run by hand:
//   node bench/models/silero_vad_onnxruntime.mjs [model.onnx] [engine us per chunk]
// The model defaults to build/silero_vad/silero_vad_v5.onnx (scripts/fetch-silero-vad.sh).
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHUNK, CONTEXT, loadOrt, openSession, readPcm16Mono } from '../../tools/fixtures/silero/silero_onnx_io.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const modelPath = process.argv[2] || join(root, 'build', 'silero_vad', 'silero_vad_v5.onnx');
const engineUs = process.argv[3] ? Number(process.argv[3]) : null;
if (!existsSync(modelPath)) {
    console.error(`no model at ${modelPath}: run scripts/fetch-silero-vad.sh build/silero_vad first`);
    process.exit(2);
}

const ort = loadOrt(join(root, 'build', 'onnxruntime-cache'));
const session = await openSession(ort, modelPath, 1);
const sentence = readPcm16Mono(join(root, 'tests', 'fixtures', 'silero', 'speech_16k.wav'));
const chunks = 4000;
const input = new Float32Array(CONTEXT + CHUNK);
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

async function stream(count) {
    let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
    input.fill(0);
    for (let k = 0; k < count; ++k) {
        input.copyWithin(0, CHUNK, CHUNK + CONTEXT);
        for (let i = 0; i < CHUNK; ++i) input[CONTEXT + i] = sentence[(k * CHUNK + i) % sentence.length];
        const out = await session.run({ input: new ort.Tensor('float32', input, [1, CONTEXT + CHUNK]), state, sr });
        state = out.stateN;
    }
}

await stream(200);
const start = process.hrtime.bigint();
await stream(chunks);
const us = Number(process.hrtime.bigint() - start) / 1000 / chunks;
console.log(`onnxruntime-node: ${us.toFixed(1)} us per 512-sample chunk (batch 1, 1 thread)`);
if (engineUs) console.log(`engine / onnxruntime: ${(engineUs / us).toFixed(2)}`);
