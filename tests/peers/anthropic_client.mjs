// One call with the official Anthropic SDK, printed as JSON: what the SDK
// made of the answer and the raw answer it was given.
//   node anthropic_client.mjs <base URL> stream|whole|error
import Anthropic from '@anthropic-ai/sdk';
import { recordingFetch } from './recording_fetch.mjs';

const [baseURL, mode] = process.argv.slice(2);

// Keeps a copy of every answer body as the SDK receives it.
const recorder = recordingFetch();

const client = new Anthropic({ apiKey: 'sk-ant-test', baseURL, maxRetries: 0, timeout: 60_000, fetch: recorder.fetch });
const params = {
  model: 'claude-sonnet-4-20250514',
  max_tokens: 1024,
  messages: [{ role: 'user', content: 'read a.txt' }],
};

const out = { mode };
try {
  if (mode === 'stream') {
    const stream = client.messages.stream(params);
    out.events = [];
    for await (const ev of stream) out.events.push(ev);
    out.final = await stream.finalMessage();
  } else {
    out.message = await client.messages.create(params);
  }
} catch (err) {
  out.error = { name: err?.constructor?.name, status: err?.status ?? null, body: err?.error ?? null, message: String(err?.message) };
}
out.raw = await recorder.answers();
process.stdout.write(JSON.stringify(out) + '\n');
