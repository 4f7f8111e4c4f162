// The built engine every client test drives: why it cannot be used (QUARN_BIN unset, relative, or
// not an executable file), or null.
import fs from 'node:fs';
import path from 'node:path';

export function engineProblem() {
  const bin = process.env.QUARN_BIN;
  if (!bin || !bin.trim()) {
    return 'QUARN_BIN is not set: run these tests with QUARN_BIN set to the absolute path of the built quarn executable (for example QUARN_BIN="$PWD/build/quarn").';
  }
  if (!path.isAbsolute(bin)) return `QUARN_BIN must be an absolute path, got '${bin}'.`;
  try {
    fs.accessSync(bin, fs.constants.X_OK);
  } catch {
    return `QUARN_BIN names '${bin}', which is not an executable file: build quarn first.`;
  }
  return null;
}
