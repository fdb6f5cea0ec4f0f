// gorender renders templates with the standard library's text/template, the
// engine whose behaviour the runner's prompt templates follow. It reads one
// JSON file {"data": {...}, "cases": ["template", ...]} and writes a JSON
// array with, per case, {"out": ...} or {"parse_error": ...} or
// {"exec_error": ...}.
//
// The data map is built the way the runner builds its prompt data: integral
// numbers are ints, other numbers float64, and "MCPServers" is a list of
// main.McpServerStatus records.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"text/template"
)

type McpServerStatus struct {
	Name      string
	Command   string
	Status    string
	ToolCount int
}

type input struct {
	Data  map[string]json.RawMessage `json:"data"`
	Cases []string                   `json:"cases"`
}

func convert(v any) any {
	switch x := v.(type) {
	case json.Number:
		if i, err := x.Int64(); err == nil {
			return int(i)
		}
		f, _ := x.Float64()
		return f
	case []any:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]any:
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

func decode(raw json.RawMessage) any {
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	var v any
	if err := d.Decode(&v); err != nil {
		panic(err)
	}
	return convert(v)
}

func main() {
	raw, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	var in input
	if err := json.Unmarshal(raw, &in); err != nil {
		panic(err)
	}
	data := map[string]any{}
	for k, v := range in.Data {
		if k == "MCPServers" {
			var servers []McpServerStatus
			if err := json.Unmarshal(v, &servers); err != nil {
				panic(err)
			}
			data[k] = servers
			continue
		}
		data[k] = decode(v)
	}
	var results []map[string]string
	for _, text := range in.Cases {
		t, err := template.New("prompt").Parse(text)
		if err != nil {
			results = append(results, map[string]string{"parse_error": err.Error()})
			continue
		}
		var out bytes.Buffer
		if err := t.Execute(&out, data); err != nil {
			results = append(results, map[string]string{"exec_error": err.Error()})
			continue
		}
		results = append(results, map[string]string{"out": out.String()})
	}
	enc := json.NewEncoder(os.Stdout)
	if err := enc.Encode(results); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
