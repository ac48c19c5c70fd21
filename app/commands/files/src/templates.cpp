/*
 * Holds eight sample Structured Text programs as raw string constants and returns them as
 * SampleTemplate records. Each record carries an id, name, description, category and source, and
 * sample_templates_json turns the list into a JSON array. new_pou_source builds an empty skeleton
 * for a new program, function block or function. The sample programs run once per scan, so their
 * counters and timers count scans unless they use TON or CTU blocks.
 */
#include "brannox/app/files/templates.hpp"

namespace brannox::app {
namespace {

// Counts by direction each scan: at 100 direction turns to -1 and done is set, and at 0 it turns
// back to 1 and done clears. The counter thus sweeps 0..100..0 while cycles counts every scan.
constexpr const char* kCounter = R"(PROGRAM Counter
VAR
    counter : INT := 0;
    max_count : INT := 100;
    done : BOOL := FALSE;
    cycles : DINT := 0;
    direction : INT := 1;
END_VAR
    cycles := cycles + 1;
    counter := counter + direction;
    IF counter >= max_count THEN
        direction := -1;
        done := TRUE;
    ELSIF counter <= 0 THEN
        direction := 1;
        done := FALSE;
    END_IF;
END_PROGRAM)";

// Four states advance by scan count: red 101 scans, red plus yellow 31, green 101, then yellow 41.
// The counts exceed the limits by one because timer is bumped before each > test and reset to 0 on
// each change.
constexpr const char* kTrafficLight = R"(PROGRAM TrafficLight
VAR
    state : INT := 0;
    timer : INT := 0;
    red : BOOL := TRUE;
    yellow : BOOL := FALSE;
    green : BOOL := FALSE;
END_VAR
    timer := timer + 1;

    IF state = 0 THEN
        red := TRUE; yellow := FALSE; green := FALSE;
        IF timer > 100 THEN state := 1; timer := 0; END_IF;
    ELSIF state = 1 THEN
        red := TRUE; yellow := TRUE; green := FALSE;
        IF timer > 30 THEN state := 2; timer := 0; END_IF;
    ELSIF state = 2 THEN
        red := FALSE; yellow := FALSE; green := TRUE;
        IF timer > 100 THEN state := 3; timer := 0; END_IF;
    ELSIF state = 3 THEN
        red := FALSE; yellow := TRUE; green := FALSE;
        IF timer > 40 THEN state := 0; timer := 0; END_IF;
    END_IF;
END_PROGRAM)";

// Fault checks come before the start test, so a trip blocks starting in the same scan, and
// stop_btn both stops the motor and clears a fault. Speed ramps up 10 per scan to 1000, taking 100
// scans, and down 25 per scan to 0, taking 40 scans, each clamped at its end.
constexpr const char* kMotorControl = R"(PROGRAM MotorControl
VAR
    start_btn : BOOL := FALSE;
    stop_btn : BOOL := FALSE;
    emergency_stop : BOOL := FALSE;
    overload_trip : BOOL := FALSE;
    motor_running : BOOL := FALSE;
    fault : BOOL := FALSE;
    speed : INT := 0;
    fault_code : INT := 0;
    target_speed : INT := 1000;
    ramp_rate : INT := 10;
    decel_rate : INT := 25;
    run_time : DINT := 0;
END_VAR
    run_time := run_time + 1;
    IF overload_trip THEN fault := TRUE; fault_code := 1; motor_running := FALSE; END_IF;
    IF emergency_stop THEN fault := TRUE; fault_code := 2; motor_running := FALSE; END_IF;
    IF start_btn AND NOT stop_btn AND NOT fault THEN motor_running := TRUE; END_IF;
    IF stop_btn THEN motor_running := FALSE; END_IF;
    IF stop_btn AND fault THEN fault := FALSE; fault_code := 0; END_IF;
    IF motor_running AND speed < target_speed THEN
        speed := speed + ramp_rate;
        IF speed > target_speed THEN
            speed := target_speed;
        END_IF;
    ELSIF NOT motor_running AND speed > 0 THEN
        speed := speed - decel_rate;
        IF speed < 0 THEN
            speed := 0;
        END_IF;
    END_IF;
END_PROGRAM)";

constexpr const char* kTankLevel = R"(PROGRAM TankLevel
VAR
    level : REAL := 25.0;
    temperature : REAL := 20.0;
    level_setpoint : REAL := 50.0;
    temp_setpoint : REAL := 65.0;
    deadband : REAL := 3.0;
    inlet_valve : BOOL := FALSE;
    outlet_valve : BOOL := FALSE;
    heater : BOOL := FALSE;
    high_level_alarm : BOOL := FALSE;
    low_level_alarm : BOOL := FALSE;
    high_temp_alarm : BOOL := FALSE;
    inlet_flow : REAL := 1.0;
    outlet_flow : REAL := 0.6;
    heat_rate : REAL := 0.3;
END_VAR
    IF level < level_setpoint - deadband THEN
        inlet_valve := TRUE; outlet_valve := FALSE;
    ELSIF level > level_setpoint + deadband THEN
        inlet_valve := FALSE; outlet_valve := TRUE;
    END_IF;
    IF temperature < temp_setpoint - deadband THEN
        heater := TRUE;
    ELSIF temperature > temp_setpoint + deadband THEN
        heater := FALSE;
    END_IF;
    high_level_alarm := level > 90.0;
    low_level_alarm := level < 10.0;
    high_temp_alarm := temperature > 85.0;
    IF high_level_alarm THEN inlet_valve := FALSE; END_IF;
    IF high_temp_alarm THEN heater := FALSE; END_IF;
    IF inlet_valve THEN level := level + inlet_flow; END_IF;
    IF outlet_valve THEN level := level - outlet_flow; END_IF;
    IF heater THEN temperature := temperature + heat_rate; END_IF;
    temperature := temperature - 0.05;
    IF level < 0.0 THEN level := 0.0; END_IF;
    IF level > 100.0 THEN level := 100.0; END_IF;
END_PROGRAM)";

// With TON, motor turns on once start has stayed TRUE for 500 ms and drops as soon as start goes
// FALSE.
constexpr const char* kTimerExample = R"(PROGRAM TimerExample
VAR
    start : BOOL := FALSE;
    motor : BOOL := FALSE;
    startup_delay : TON;
END_VAR
    startup_delay(IN := start, PT := T#500MS);
    motor := startup_delay.Q;
END_PROGRAM)";

// CTU counts rising edges of sensor_pulse; batch_done goes TRUE at 10 parts and stays TRUE until
// reset clears the count.
constexpr const char* kCounterExample = R"(PROGRAM CounterExample
VAR
    sensor_pulse : BOOL := FALSE;
    reset : BOOL := FALSE;
    batch_done : BOOL := FALSE;
    part_count : CTU;
END_VAR
    part_count(CU := sensor_pulse, R := reset, PV := 10);
    batch_done := part_count.Q;
END_PROGRAM)";

// Calling flash again with IN FALSE right after Q resets the timer, so timing restarts on the next
// scan and relay0 toggles about every 500 ms.
constexpr const char* kEsp32Blink = R"(PROGRAM ESP32_Blink
VAR
    relay0 : BOOL := FALSE;
    flash : TON;
END_VAR
    flash(IN := TRUE, PT := T#500MS);
    IF flash.Q THEN
        relay0 := NOT relay0;
        flash(IN := FALSE, PT := T#0MS);
    END_IF;
END_PROGRAM)";

// phase advances every 2 s and wraps after 5, toggling buzzer once per six-step round. All relays
// are cleared each scan before CASE sets one, so exactly one relay is on, and the RGB values
// change with it.
constexpr const char* kEsp32RelayChase = R"(PROGRAM ESP32_RelayChase
VAR
    buzzer : BOOL := FALSE;
    red : DINT := 0;
    green : DINT := 0;
    blue : DINT := 0;
    relay0 : BOOL := FALSE;
    relay1 : BOOL := FALSE;
    relay2 : BOOL := FALSE;
    relay3 : BOOL := FALSE;
    relay4 : BOOL := FALSE;
    relay5 : BOOL := FALSE;
    phase : DINT := 0;
    step_timer : TON;
END_VAR
    step_timer(IN := TRUE, PT := T#2S);
    IF step_timer.Q THEN
        step_timer(IN := FALSE, PT := T#0MS);
        phase := phase + 1;
        IF phase > 5 THEN
            phase := 0;
            buzzer := NOT buzzer;
        END_IF;
    END_IF;

    relay0 := FALSE; relay1 := FALSE; relay2 := FALSE;
    relay3 := FALSE; relay4 := FALSE; relay5 := FALSE;

    CASE phase OF
        0: relay0 := TRUE; red := 255; green := 0; blue := 0;
        1: relay1 := TRUE; red := 0; green := 255; blue := 0;
        2: relay2 := TRUE; red := 0; green := 0; blue := 255;
        3: relay3 := TRUE; red := 255; green := 255; blue := 0;
        4: relay4 := TRUE; red := 255; green := 0; blue := 255;
        5: relay5 := TRUE; red := 0; green := 255; blue := 255;
    END_CASE;
END_PROGRAM)";

}  // namespace

std::vector<SampleTemplate> sample_templates() {
    return {
        {"counter", "Counter", "Bidirectional counter with direction switching", "Basic", kCounter},
        {"traffic-light", "Traffic Light",
         "4-state traffic light controller with timed transitions", "Basic", kTrafficLight},
        {"motor-control", "Motor Control",
         "Motor with start/stop, emergency, overload and speed ramping", "Industrial",
         kMotorControl},
        {"tank-level", "Tank Level", "PID-like tank level and temperature control with alarms",
         "Process", kTankLevel},
        {"ton-timer", "Timer Example", "TON timer with delayed motor start", "Timers",
         kTimerExample},
        {"counter-fb", "Counter FB Example", "CTU counter counting parts with reset", "Counters",
         kCounterExample},
        {"esp32-blink", "ESP32 Blink",
         "Blink relay 0 every 500ms \xE2\x80\x94 simplest hardware test", "ESP32 Hardware",
         kEsp32Blink},
        {"esp32-relay-chase", "ESP32 Relay Chase",
         "Chase pattern across 6 relays with RGB color cycling", "ESP32 Hardware",
         kEsp32RelayChase},
    };
}

// Key order in each object follows the insertion order below, since ordered_json keeps it.
nlohmann::ordered_json sample_templates_json(const std::vector<SampleTemplate>& templates) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : templates) {
        nlohmann::ordered_json o;
        o["id"] = t.id;
        o["name"] = t.name;
        o["description"] = t.description;
        o["category"] = t.category;
        o["source"] = t.source;
        list.push_back(std::move(o));
    }
    return list;
}

// Matching on pou_type is exact and case-sensitive. The name is inserted as given, with no check
// on its content.
Result<std::string> new_pou_source(std::string_view name, std::string_view pou_type) {
    const std::string n(name);
    if (pou_type == "program") return "PROGRAM " + n + "\nVAR\n    \nEND_VAR\n\nEND_PROGRAM";
    if (pou_type == "function_block")
        return "FUNCTION_BLOCK " + n + "\nVAR_INPUT\n    \nEND_VAR\n\nEND_FUNCTION_BLOCK";
    // The body assigns 0 to the function's name, its INT return value: name "Add" gives "FUNCTION
    // Add : INT", a VAR_INPUT block, then "Add := 0;".
    if (pou_type == "function")
        return "FUNCTION " + n + " : INT\nVAR_INPUT\n    \nEND_VAR\n\n    " + n +
               " := 0;\nEND_FUNCTION";
    // Any other pou_type, such as "Program" or "", returns this error instead of a skeleton.
    return fail("Unknown POU type");
}

}  // namespace brannox::app
