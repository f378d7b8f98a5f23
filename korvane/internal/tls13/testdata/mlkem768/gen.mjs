import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { createHash, randomBytes } from 'node:crypto';
const hex = (b) => Buffer.from(b).toString('hex');
const sha = (b) => createHash('sha256').update(b).digest('hex');
const lines = ['# d z m sha256(ek) sha256(dk) sha256(ct) ss tampered_index xor_mask ss_of_tampered'];
for (let i = 0; i < 50; i++) {
  const d = randomBytes(32), z = randomBytes(32), m = randomBytes(32);
  const { publicKey, secretKey } = ml_kem768.keygen(Buffer.concat([d, z]));
  if (publicKey.length !== 1184 || secretKey.length !== 2400) throw new Error('sizes ' + publicKey.length + ' ' + secretKey.length);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const back = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(back) !== hex(sharedSecret)) throw new Error('roundtrip');
  const at = (i * 37) % cipherText.length;
  const bad = Uint8Array.from(cipherText); bad[at] ^= 1 << (i % 8);
  const rej = ml_kem768.decapsulate(bad, secretKey);
  lines.push([hex(d), hex(z), hex(m), sha(publicKey), sha(secretKey), sha(cipherText), hex(sharedSecret), at, (1 << (i % 8)), hex(rej)].join(' '));
}
process.stdout.write(lines.join('\n') + '\n');
