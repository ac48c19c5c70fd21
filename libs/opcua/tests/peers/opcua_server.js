// node-opcua test server on 127.0.0.1, for the client's tests.
//   node opcua_server.js PORT PKI_FOLDER [none|signed|all|nohost]
// Prints "ready PORT" once it listens. PORT 0 lets the system choose a free port as the server
// starts listening, so that no other program can take it in between; the line gives the port.
// Namespace 2 holds the variables Memory.1 to Memory.11.
//   none     policy None, mode None, anonymous (the default)
//   signed   only Basic256Sha256 with Sign
//   all      every policy and mode the server knows, None included
//   nohost   like none, without a host name: the endpoint URL carries the machine's name
"use strict";
const path = require("path");
const opcua = require("node-opcua");

const port = Number(process.argv[2]);
const pki = process.argv[3];
const variant = process.argv[4] || "none";
const { DataType, MessageSecurityMode, SecurityPolicy, OPCUAServer, OPCUACertificateManager } = opcua;

const VARIABLES = [
  // [index, dataType, initial value, extra options]
  [1, "Boolean", true],
  [2, "Int16", -123],
  [3, "Int32", -70000],
  [4, "UInt32", 4000000000],
  [5, "UInt64", [1, 1]],  // 4294967297, written as [high, low]
  [6, "Float", 2.5],
  [7, "Double", 3.25],
  [8, "String", "hello"],
  [9, "Int32", 42, { accessLevel: "CurrentRead", userAccessLevel: "CurrentRead" }],
  [10, "Double", 0],
  [11, "Int16", 0],
];

async function main() {
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pki, "server"),
  });
  const userCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pki, "user"),
  });
  let securityPolicies = [SecurityPolicy.None];
  let securityModes = [MessageSecurityMode.None];
  if (variant === "signed") {
    securityPolicies = [SecurityPolicy.Basic256Sha256];
    securityModes = [MessageSecurityMode.Sign];
  } else if (variant === "all") {
    securityPolicies = [SecurityPolicy.None, SecurityPolicy.Basic128Rsa15, SecurityPolicy.Basic256,
      SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep,
      SecurityPolicy.Aes256_Sha256_RsaPss];
    securityModes = [MessageSecurityMode.None, MessageSecurityMode.Sign,
      MessageSecurityMode.SignAndEncrypt];
  }
  const options = {
    port,
    serverCertificateManager,
    userCertificateManager,
    securityPolicies,
    securityModes,
    allowAnonymous: true,
    disableDiscovery: true,
  };
  // Listen on loopback only; without `hostname` the endpoint URL names the machine.
  options.host = "127.0.0.1";
  if (variant !== "nohost") options.hostname = "127.0.0.1";
  const server = new OPCUAServer(options);
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.registerNamespace("urn:brannox:test");
  const folder = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Memory" });
  for (const [index, dataType, value, extra] of VARIABLES) {
    ns.addVariable(Object.assign({
      organizedBy: folder,
      nodeId: `ns=${ns.index};s=Memory.${index}`,
      browseName: `Memory${index}`,
      dataType,
      value: { dataType: DataType[dataType], arrayType: opcua.VariantArrayType.Scalar, value },
    }, extra || {}));
  }
  await server.start();
  console.log(`ready ${server.endpoints[0].port}`);
  const stop = async () => {
    await server.shutdown(0);
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
