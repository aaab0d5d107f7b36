// One chat-completions call with the official OpenAI SDK, printed as JSON:
// what the SDK made of the answer and the raw answer it was given.
//   node openai_client.mjs <base URL> stream|whole|error [user words]
import OpenAI from 'openai';
import { recordingFetch } from './recording_fetch.mjs';

const [baseURL, mode, words = 'list the files'] = process.argv.slice(2);

// Keeps a copy of every answer body as the SDK receives it.
const recorder = recordingFetch();

const client = new OpenAI({ apiKey: 'sk-test', baseURL: `${baseURL}/v1`, maxRetries: 0, timeout: 60_000, fetch: recorder.fetch });
const params = {
  model: 'gpt-4o',
  messages: [
    { role: 'system', content: 'You are a coding agent.' },
    { role: 'user', content: words },
  ],
};

const out = { mode };
try {
  if (mode === 'stream') {
    const stream = await client.chat.completions.create({ ...params, stream: true, stream_options: { include_usage: true } });
    out.chunks = [];
    for await (const chunk of stream) out.chunks.push(chunk);
  } else {
    out.completion = await client.chat.completions.create(params);
  }
} catch (err) {
  out.error = { name: err?.constructor?.name, status: err?.status ?? null, body: err?.error ?? null, message: String(err?.message) };
}
out.raw = await recorder.answers();
process.stdout.write(JSON.stringify(out) + '\n');
