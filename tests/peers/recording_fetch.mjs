// A fetch that keeps a copy of every answer body as the SDK receives it, so a
// peer script can print the raw answers next to what the SDK made of them.
export function recordingFetch(inner = globalThis.fetch) {
  const raw = [];
  const fetch = async (url, init) => {
    const res = await inner(url, init);
    const copy = res.clone();
    raw.push(copy.text().then((body) => ({ status: res.status, contentType: res.headers.get('content-type'), body })));
    return res;
  };
  return { fetch, answers: () => Promise.all(raw) };
}
