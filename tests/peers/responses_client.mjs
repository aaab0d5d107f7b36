// One Responses API call with the official OpenAI SDK, printed as JSON: what
// the SDK made of the answer and the raw answer it was given.
//   node responses_client.mjs <base URL> stream|whole|error
import OpenAI from 'openai';
import { recordingFetch } from './recording_fetch.mjs';

const [baseURL, mode] = process.argv.slice(2);

// Keeps a copy of every answer body as the SDK receives it.
const recorder = recordingFetch();

const client = new OpenAI({ apiKey: 'sk-test', baseURL: `${baseURL}/v1`, maxRetries: 0, timeout: 60_000, fetch: recorder.fetch });
const params = {
  model: 'gpt-5-codex',
  instructions: 'You are a coding agent.',
  reasoning: { effort: 'low' },
  input: [
    { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'list the files' }] },
    { type: 'function_call_output', call_id: 'call_1', output: 'a.txt b.txt' },
  ],
};

const out = { mode };
try {
  if (mode === 'stream') {
    const stream = await client.responses.create({ ...params, stream: true });
    out.events = [];
    for await (const ev of stream) out.events.push(ev);
  } else {
    const resp = await client.responses.create(params);
    out.response = resp;
    out.outputText = resp.output_text;
  }
} catch (err) {
  out.error = { name: err?.constructor?.name, status: err?.status ?? null, body: err?.error ?? null, message: String(err?.message) };
}
out.raw = await recorder.answers();
process.stdout.write(JSON.stringify(out) + '\n');
