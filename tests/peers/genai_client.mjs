// One generate-content call with the official Google Gen AI SDK, printed as
// JSON: what the SDK made of the answer and the raw answer it was given.
//   node genai_client.mjs <base URL> stream|whole|error
import { GoogleGenAI } from '@google/genai';
import { recordingFetch } from './recording_fetch.mjs';

const [baseUrl, mode] = process.argv.slice(2);

// Keeps a copy of every answer body as the SDK receives it (the SDK calls
// the global fetch).
const recorder = recordingFetch();
globalThis.fetch = recorder.fetch;

const ai = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl, timeout: 60_000 } });
const params = {
  model: 'gemini-2.5-pro',
  contents: [
    { role: 'user', parts: [{ text: 'list the files' }] },
    { role: 'model', parts: [{ functionCall: { name: 'ls', args: { dir: '.' } } }] },
    { role: 'user', parts: [{ functionResponse: { name: 'ls', response: { output: 'a.txt' } } }] },
  ],
  config: { systemInstruction: 'You are a coding agent.', maxOutputTokens: 256 },
};

const out = { mode };
try {
  if (mode === 'stream') {
    const stream = await ai.models.generateContentStream(params);
    out.chunks = [];
    for await (const chunk of stream) out.chunks.push({ text: chunk.text ?? null, functionCalls: chunk.functionCalls ?? null, usage: chunk.usageMetadata ?? null });
  } else {
    const resp = await ai.models.generateContent(params);
    out.response = { text: resp.text ?? null, functionCalls: resp.functionCalls ?? null, usage: resp.usageMetadata ?? null };
  }
} catch (err) {
  out.error = { name: err?.constructor?.name, status: err?.status ?? null, message: String(err?.message) };
}
out.raw = await recorder.answers();
process.stdout.write(JSON.stringify(out) + '\n');
