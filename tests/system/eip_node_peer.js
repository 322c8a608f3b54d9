// An st-ethernet-ip client against the reader: unconnected explicit messages only (its
// network browser is never started). Prints what it read; the exit code tells success.
//   node eip_node_peer.js PORT
const config = require('st-ethernet-ip/dist/config');
config.EIP_PORT = Number(process.argv[2]);   // the reader listens at 44818 plus its port offset
const { Controller } = require('st-ethernet-ip');

async function main() {
    const c = new Controller(false);
    await c.connect('127.0.0.1', Buffer.from([]), false);
    const vendor = await c.getAttributeSingle(1, 1, 1);
    const name = await c.getAttributeSingle(1, 1, 7);
    console.log('vendor=' + vendor.readUInt16LE(0));
    console.log('name=' + name.slice(1, 1 + name[0]).toString());
    const reply = await c.getAttributeSingle(0x68, 1, 1, Buffer.from('<K200?>'));
    const length = reply.readUInt32LE(0);
    console.log('reply=' + reply.slice(4, 4 + length).toString());
    c.destroy();
}

main().then(() => process.exit(0), (e) => { console.log('error: ' + e); process.exit(1); });
