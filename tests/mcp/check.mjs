// A named check of an MCP test: a failure is recorded and the run goes on; report() prints every
// outcome and ends the process with status 1 when any check failed.
const results = [];

export async function check(name, fn) {
  try {
    await fn();
    results.push(`ok   ${name}`);
  } catch (error) {
    results.push(`FAIL ${name}: ${error.stack ?? error}`);
  }
}

export function report() {
  console.log(results.join("\n"));
  if (results.some((line) => line.startsWith("FAIL"))) process.exit(1);
}
