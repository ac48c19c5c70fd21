// Reads nodes with node-opcua's own client and prints one JSON line per node:
//   node opcua_readback.js PKI_FOLDER ENDPOINT_URL NODE_ID...  ->  {"dataType":"Int16","value":-5}
"use strict";
const opcua = require("node-opcua");

async function main() {
  const [pki, url, ...nodes] = process.argv.slice(2);
  const client = opcua.OPCUAClient.create({
    clientCertificateManager: new opcua.OPCUACertificateManager({
      automaticallyAcceptUnknownCertificate: true,
      rootFolder: require("path").join(pki, "client"),
    }),
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(url);
  const session = await client.createSession();
  for (const nodeId of nodes) {
    const dv = await session.read({ nodeId, attributeId: opcua.AttributeIds.Value });
    let value = dv.value.value;
    if (Array.isArray(value)) value = value.join(":");  // 64-bit integers come as [high, low]
    console.log(JSON.stringify({ dataType: opcua.DataType[dv.value.dataType], value }));
  }
  await session.close();
  await client.disconnect();
}

main().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
