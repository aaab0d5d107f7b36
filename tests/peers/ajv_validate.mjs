// Validates sample model answers against the stage answer schemas with ajv in
// strict mode: an independent reading of the answers' shapes.
//
// Usage: node ajv_validate.mjs <schema directory> <corpus file>
// The corpus is a JSON list of {stage, name, answer (JSON text)}; the schema
// of a stage is <schema directory>/schema_<stage>.json. Prints a JSON list of
// {name, valid, errors}. A schema that does not compile in strict mode fails
// the run.
import Ajv from "ajv";
import { readFileSync } from "node:fs";

const [schemaDir, corpusPath] = process.argv.slice(2);
const ajv = new Ajv({ strict: true, allErrors: true });
const validators = new Map();
const validatorOf = (stage) => {
  if (!validators.has(stage)) {
    const schema = JSON.parse(readFileSync(`${schemaDir}/schema_${stage}.json`, "utf8"));
    validators.set(stage, ajv.compile(schema));
  }
  return validators.get(stage);
};

const corpus = JSON.parse(readFileSync(corpusPath, "utf8"));
const verdicts = corpus.map(({ stage, name, answer }) => {
  const validate = validatorOf(stage);
  const valid = validate(JSON.parse(answer));
  return { name, valid, errors: validate.errors ?? null };
});
process.stdout.write(JSON.stringify(verdicts));
