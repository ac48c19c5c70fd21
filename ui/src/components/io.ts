// The I/O panels' fixed tables and the checks of their fields.

export interface IoDriverInfo {
  id: string;
  label: string;
  defaultPort: number | null;
}

export const IO_DRIVERS: readonly IoDriverInfo[] = [
  { id: 'gpio', label: 'GPIO', defaultPort: null },
  { id: 'modbus', label: 'Modbus', defaultPort: 502 },
  { id: 'opcua', label: 'OPC-UA', defaultPort: 4840 },
  { id: 's7', label: 'S7', defaultPort: 102 },
  { id: 'mqtt', label: 'MQTT', defaultPort: 1883 },
  { id: 'enip', label: 'EtherNet/IP', defaultPort: 44818 },
];

export const MODBUS_PRESETS = [
  { label: 'ESP32 Tester', host: '192.168.1.100', port: 502, unitId: 1 },
  { label: 'Local Simulator', host: '127.0.0.1', port: 502, unitId: 1 },
] as const;

export const GPIO_PINS: readonly [string, string][] = [
  ['0', 'Relay 0'],
  ['1', 'Relay 1'],
  ['2', 'Relay 2'],
  ['3', 'Relay 3'],
  ['4', 'Relay 4'],
  ['5', 'Relay 5'],
  ['6', 'Buzzer'],
  ['7', 'Red'],
  ['8', 'Green'],
  ['9', 'Blue'],
];

const ADDRESS_PLACEHOLDERS: Record<string, string> = {
  modbus: '40001',
  s7: 'DB1.DBW0',
  enip: 'Tag1',
  mqtt: 'output/x',
  opcua: 'ns=2;s=X',
};

export function addressPlaceholder(driverId: string): string {
  return Object.hasOwn(ADDRESS_PLACEHOLDERS, driverId) ? ADDRESS_PLACEHOLDERS[driverId] : 'Address';
}

export const BLANK_MAPPING = { variable: '', direction: 'output', address: '', driver_id: 'gpio', protocol_address: '' };

export function driverLabel(id: string): string {
  return IO_DRIVERS.find((d) => d.id === id)?.label ?? id;
}

export function pinLabel(pin: string): string {
  return GPIO_PINS.find(([v]) => v === pin)?.[1] ?? pin;
}

/**
 * A number field's whole number within its range, or null when it is empty, not whole or outside:
 * such a field sends nothing (an emptied field would otherwise read as 0).
 */
export function wholeInRange(text: string, min: number, max: number): number | null {
  if (!/^\s*-?\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= min && n <= max ? n : null;
}

/** A number of any size for a test write (whole or with a fraction), or null when empty or unreadable. */
export function finiteNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}
